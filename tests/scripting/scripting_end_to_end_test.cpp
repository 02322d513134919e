// The scripting class with clients this project did not write: the platform's script host
// (cscript.exe with its VBScript and JScript engines) creates it by ProgID in the server that
// /RegServer registered, and the recording rillcore.dll beside that server shows what arrived.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/unique_handle.h"
#include "include/jotrelay.h"
#include "tests/scripting/dispatch_description.h"
#include "tests/server/registered_server.h"
#include "tests/standin/standin_record.h"

using namespace jotrelay;


namespace {

constexpr DWORD kDeliveryTimeoutMs = 30000;

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Runs one of the scripts copied beside this test with the platform's console script host.
ProcessResult RunScript(const wchar_t* script, const std::vector<std::string>& arguments) {
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  std::wstring commandLine = L"\"" + std::wstring(system) + L"\\cscript.exe\" //nologo \"" + StandinFolder() +
                             L"scripting\\" + script + L"\"";
  for (const std::string& argument : arguments) commandLine += L" \"" + Widen(argument) + L"\"";
  return RunProcess(commandLine);
}

// One delivered entry, as the helper calls of one RillObtain show it.
struct Entry {
  DWORD pid = 0;
  std::optional<std::string> destination, detail, payload;
};

std::vector<Entry> Entries(const std::vector<RecordedCall>& calls) {
  std::vector<Entry> entries;
  for (const RecordedCall& call : calls) {
    const std::optional<std::string> first = call.args.empty() ? std::nullopt : call.args[0];
    if (call.operation == "RillObtain") {
      entries.push_back({call.pid, first, std::nullopt, std::nullopt});
    } else if (!entries.empty() && call.operation == "TakeDetail") {
      entries.back().detail = first;
    } else if (!entries.empty() && call.operation == "TakePayload") {
      entries.back().payload = first;
    }
  }
  return entries;
}

size_t Releases(const std::vector<RecordedCall>& calls) {
  size_t count = 0;
  for (const RecordedCall& call : calls) count += call.operation == "Release";
  return count;
}

// Waits until `count` entries were delivered to completion, then gives them in order.
std::vector<Entry> WaitForEntries(const std::string& tag, size_t count) {
  WaitForRecord(tag, [count](const std::vector<RecordedCall>& calls) { return Releases(calls) >= count; },
                kDeliveryTimeoutMs);
  return Entries(ReadRecord(tag));
}

struct Expected {
  const char* detail;
  const char* payload;
};

// Every entry went to `destination`, in one server process, with these details and payloads.
void ExpectEntries(const std::vector<Entry>& entries, const std::string& destination,
                   const std::vector<Expected>& expected) {
  ASSERT_EQ(expected.size(), entries.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i) + " (" + expected[i].detail + ")");
    EXPECT_EQ(entries[0].pid, entries[i].pid);
    EXPECT_EQ(destination, entries[i].destination.value_or("<null>"));
    EXPECT_EQ(expected[i].detail, entries[i].detail.value_or("<null>"));
    EXPECT_EQ(expected[i].payload, entries[i].payload.value_or("<null>"));
  }
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string ClassesValue(const std::string& key) {
  char value[512] = {};
  LONG size = sizeof(value);
  const LONG status = RegQueryValueA(HKEY_CLASSES_ROOT, key.c_str(), value, &size);
  return status == ERROR_SUCCESS ? std::string(value) : "<error " + std::to_string(status) + ">";
}

bool ClassesKeyExists(const std::string& key) {
  OwnedKey opened;
  return RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, opened.put()) == ERROR_SUCCESS;
}

HRESULT SubmitThrough(IJotrelay* relay, const std::string& destination, const wchar_t* detail,
                      const wchar_t* payload) {
  BSTR d = SysAllocString(Widen(destination).c_str()), de = SysAllocString(detail), p = SysAllocString(payload);
  const HRESULT hr = relay->SubmitLogEntry(d, de, p);
  SysFreeString(d);
  SysFreeString(de);
  SysFreeString(p);
  return hr;
}

// A late-bound call as a script host makes it: the name looked up, then invoked.
HRESULT SubmitByName(IDispatch* dispatch, const std::string& destination, const wchar_t* detail,
                     const wchar_t* payload) {
  LPOLESTR name = const_cast<LPOLESTR>(L"SubmitLogEntry");
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = dispatch->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return hr;
  VARIANT arguments[3];  // in reverse order
  for (VARIANT& v : arguments) V_VT(&v) = VT_BSTR;
  V_BSTR(&arguments[2]) = SysAllocString(Widen(destination).c_str());
  V_BSTR(&arguments[1]) = SysAllocString(detail);
  V_BSTR(&arguments[0]) = SysAllocString(payload);
  DISPPARAMS parameters = {arguments, nullptr, 3, 0};
  hr = dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &parameters, nullptr, nullptr, nullptr);
  for (VARIANT& v : arguments) VariantClear(&v);
  return hr;
}

// Registered for each test (and unregistered after it) by the server tests' fixture; each test
// has a record of its own.
class ScriptingEndToEnd : public RegisteredServer {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    tag_ = std::string("scripting_") + test->name();
    destination_ = "tag=" + tag_;
    ClearRecord(tag_);
    RegisteredServer::SetUp();
  }
  // Every client has gone by now, scripts with errors included: the servers this test's clients
  // reached must have ended by themselves after their linger, and must not be left to serve the
  // next test.
  void TearDown() override {
    ExpectServersOfTagEnd(tag_, kDeliveryTimeoutMs);
    RegisteredServer::TearDown();
  }

  std::string tag_;
  std::string destination_;
};

// ---------------------------------------------------------------------------------------------

// What submit_entries.vbs and submit_entries.js send, in order, as the server hands it on: in
// its ANSI code page, UTF-8 by its manifest. Only JScript can write a character outside the
// legacy code page (this VBScript has no ChrW).
std::vector<Expected> SubmittedEntries(bool beyondCodePage) {
  std::vector<Expected> entries = {{"ascii", "plain text"}, {"latin", "caf\xC3\xA9 \xC3\xBC" "ber"}};
  if (beyondCodePage) entries.push_back({"beyond the code page", "zh \xE4\xB8\xAD"});
  entries.insert(entries.end(), {{"", ""}, {"number", "42"}, {"fraction", "2.5"}});
  for (const char* payload : {"entry 1", "entry 2", "entry 3", "entry 4", "entry 5"}) {
    entries.push_back({"loop", payload});
  }
  entries.push_back({"variable", "6"});
  return entries;
}

class ScriptEntries : public ScriptingEndToEnd {
 protected:
  void Check(const wchar_t* script, bool beyondCodePage) {
    const ProcessResult result = RunScript(script, {destination_});
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(0u, result.exitCode);
    EXPECT_TRUE(Contains(result.output, "submitted")) << result.output;
    const std::vector<Expected> expected = SubmittedEntries(beyondCodePage);
    ExpectEntries(WaitForEntries(tag_, expected.size()), destination_, expected);
  }
};

TEST_F(ScriptEntries, FromVBScriptArriveInOrderWithTheirText) { Check(L"submit_entries.vbs", false); }
TEST_F(ScriptEntries, FromJScriptArriveInOrderWithTheirText) { Check(L"submit_entries.js", true); }

// One order for both classes: an early-bound CJotrelay client, two scripts, and this test as a
// late-bound and a dual-interface client of the scripting class, all in one server.
TEST_F(ScriptingEndToEnd, EntriesOfBothClassesInterleaveInOneOrder) {
  ComPtr<IJotrelay> relay;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Jotrelay, nullptr, CLSCTX_LOCAL_SERVER, IID_IJotrelay, relay.put_void()));
  ASSERT_EQ(S_OK, SubmitThrough(relay.get(), destination_, L"jotrelay", L"c1"));

  ProcessResult script = RunScript(L"submit_one.vbs", {destination_, "s1", "s2"});
  ASSERT_TRUE(script.finished);
  ASSERT_EQ(S_OK, SubmitThrough(relay.get(), destination_, L"jotrelay", L"c2"));

  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_JotrelayScripting, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                                   dispatch.put_void()));
  ASSERT_EQ(S_OK, SubmitByName(dispatch.get(), destination_, L"dispatch", L"d1"));
  // The dual interface's own slot, through the type-library marshaller.
  ComPtr<IJotrelayScripting> dual;
  ASSERT_EQ(S_OK, dispatch->QueryInterface(IID_IJotrelayScripting, dual.put_void()));
  BSTR destination = SysAllocString(Widen(destination_).c_str());
  BSTR detail = SysAllocString(L"dual");
  BSTR payload = SysAllocString(L"v1");
  EXPECT_EQ(S_OK, dual->SubmitLogEntry(destination, detail, payload));
  SysFreeString(destination);
  SysFreeString(detail);
  SysFreeString(payload);

  script = RunScript(L"submit_one.js", {destination_, "s3"});
  ASSERT_TRUE(script.finished);
  ASSERT_EQ(S_OK, SubmitThrough(relay.get(), destination_, L"jotrelay", L"c3"));
  // Hosts that build their view of an object from its type information (PowerShell does) get
  // the description across the process boundary.
  ExpectScriptingDescription(dispatch.get());
  // The scripting class does not hand out IJotrelay.
  void* other = nullptr;
  EXPECT_EQ(E_NOINTERFACE, dispatch->QueryInterface(IID_IJotrelay, &other));
  dual.reset();
  dispatch.reset();
  relay.reset();

  ExpectEntries(WaitForEntries(tag_, 8), destination_,
                {{"jotrelay", "c1"},
                 {"vbscript", "s1"},
                 {"vbscript", "s2"},
                 {"jotrelay", "c2"},
                 {"dispatch", "d1"},
                 {"dual", "v1"},
                 {"jscript", "s3"},
                 {"jotrelay", "c3"}});
}

// A wrong number of arguments is the standard dispatch error, which each engine raises as a
// script error: caught, the script goes on with the same object; uncaught, the script stops
// there (this script host reports nothing for it). The server goes on serving either way.
struct WrongCountCase {
  const wchar_t* script;
  const char* tooFew;
  const char* tooMany;
};

class WrongArgumentCount : public ScriptingEndToEnd {
 protected:
  void Check(const WrongCountCase& c) {
    ComPtr<IJotrelay> relay;  // keeps the server running across the script
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Jotrelay, nullptr, CLSCTX_LOCAL_SERVER, IID_IJotrelay, relay.put_void()));
    const ProcessResult script = RunScript(c.script, {destination_});
    ASSERT_TRUE(script.finished);
    EXPECT_TRUE(Contains(script.output, c.tooFew)) << script.output;
    EXPECT_TRUE(Contains(script.output, c.tooMany)) << script.output;
    EXPECT_TRUE(Contains(script.output, "uncaught next")) << script.output;
    EXPECT_FALSE(Contains(script.output, "not reached")) << script.output;
    ASSERT_EQ(S_OK, SubmitThrough(relay.get(), destination_, L"jotrelay", L"still serving"));
    relay.reset();
    ExpectEntries(WaitForEntries(tag_, 3), destination_,
                  {{"before", "ok"}, {"after", "ok"}, {"jotrelay", "still serving"}});
  }
};

TEST_F(WrongArgumentCount, InVBScript) {
  // VBScript turns DISP_E_BADPARAMCOUNT into its error 450, "Wrong number of arguments".
  Check({L"wrong_count.vbs", "too few: 450", "too many: 450"});
}

TEST_F(WrongArgumentCount, InJScript) { Check({L"wrong_count.js", "too few: 8002000e", "too many: 8002000e"}); }

// Batches from scripts: VBScript's arrays (of VARIANT, and a Split() of strings) and JScript's
// own arrays (and a Dictionary's Items()) arrive in array order between the single entries
// around them, their values converted as single arguments are, an empty element or a hole as ""; every malformed batch is
// refused whole with E_INVALIDARG as a script error the script can catch: VBScript's error 5
// ("Invalid procedure call or argument"), JScript's 0x80070057.
struct BatchCase {
  const wchar_t* script;
  std::vector<Expected> entries;
  std::vector<const char*> refusals;
  const char* refusal;  // as the script reports the error number
};

class ScriptBatches : public ScriptingEndToEnd {
 protected:
  void Check(const BatchCase& c) {
    const ProcessResult script = RunScript(c.script, {destination_});
    ASSERT_TRUE(script.finished);
    for (const char* refusal : c.refusals) {
      SCOPED_TRACE(refusal);
      EXPECT_TRUE(Contains(script.output, std::string(refusal) + ": " + c.refusal)) << script.output;
    }
    EXPECT_TRUE(Contains(script.output, "done")) << script.output;
    ExpectEntries(WaitForEntries(tag_, c.entries.size()), destination_, c.entries);
  }
};

TEST_F(ScriptBatches, FromVBScript) {
  Check({L"submit_batch.vbs",
         {{"single", "before"}, {"b1", "text"}, {"b2", "42"}, {"b3", "-1"}, {"b4", "2.5"},
          {"s1", "first"}, {"s2", "second"}, {"h1", "set"}, {"h2", ""}, {"single", "after"}},
         {"unequal", "empty", "null element", "object element", "two dimensions", "not an array"},
         "5"});
}

TEST_F(ScriptBatches, FromJScript) {
  Check({L"submit_batch.js",
         {{"single", "before"}, {"j1", "text"}, {"j2", "42"}, {"j3", "-1"}, {"j4", "2.5"},
          {"k1", "first"}, {"k2", "second"}, {"h1", ""}, {"h2", "set"}, {"single", "after"}},
         {"unequal", "empty", "null element", "object element", "not an array", "no length"},
         "80070057"});
}

// What the README promises about arguments that are not text: Booleans arrive as -1 and 0;
// Null, VBScript arrays and objects are a script error (VBScript's 13, "Type mismatch"; JScript's
// 0x80020005, DISP_E_TYPEMISMATCH), and the script goes on with the same object. A JScript array
// is an object of the language that converts to its text.
struct ArgumentTypesCase {
  const wchar_t* script;
  const char* refusal;            // as the script reports the error number
  const char* arrayText;          // what an array arrives as; null when it is refused
};

class ArgumentTypes : public ScriptingEndToEnd {
 protected:
  void Check(const ArgumentTypesCase& c) {
    const ProcessResult script = RunScript(c.script, {destination_});
    ASSERT_TRUE(script.finished);
    std::vector<const char*> refused = {"null", "object"};
    if (c.arrayText == nullptr) refused.push_back("array");
    for (const char* name : refused) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(Contains(script.output, std::string(name) + ": " + c.refusal)) << script.output;
    }
    EXPECT_TRUE(Contains(script.output, "done")) << script.output;
    std::vector<Expected> expected = {{"true", "-1"}, {"false", "0"}};
    if (c.arrayText != nullptr) expected.push_back({"array", c.arrayText});
    expected.push_back({"after", "ok"});
    ExpectEntries(WaitForEntries(tag_, expected.size()), destination_, expected);
  }
};

TEST_F(ArgumentTypes, InVBScript) { Check({L"argument_types.vbs", "13", nullptr}); }
TEST_F(ArgumentTypes, InJScript) { Check({L"argument_types.js", "80020005", "1,2"}); }

// ---------------------------------------------------------------------------------------------
// Registration

TEST_F(ScriptingEndToEnd, RegServerWritesTheScriptingClassAndLeavesIDispatchAlone) {
  const std::string clsid = "CLSID\\{2767B2AB-642C-45B1-BD1C-6DBC590B8A66}";
  struct Case {
    std::string key;
    std::string value;
  };
  const std::string server = [] {
    const std::wstring path = StandinFolder() + L"jotrelay.exe";
    return std::string(path.begin(), path.end());
  }();
  const Case cases[] = {
      {"Jotrelay.Scripting.1", "Jotrelay Scripting Class"},
      {"Jotrelay.Scripting.1\\CLSID", "{2767B2AB-642C-45B1-BD1C-6DBC590B8A66}"},
      {"Jotrelay.Scripting", "Jotrelay Scripting Class"},
      {"Jotrelay.Scripting\\CLSID", "{2767B2AB-642C-45B1-BD1C-6DBC590B8A66}"},
      {"Jotrelay.Scripting\\CurVer", "Jotrelay.Scripting.1"},
      {clsid, "Jotrelay Scripting Class"},
      {clsid + "\\ProgID", "Jotrelay.Scripting.1"},
      {clsid + "\\VersionIndependentProgID", "Jotrelay.Scripting"},
      {clsid + "\\Programmable", ""},
      {clsid + "\\LocalServer32", server},
      {clsid + "\\TypeLib", "{6E1F0B3A-94C2-4D57-8A1E-5B7C2D90F3A6}"},
      {"Interface\\{ED4FB110-7834-4CE8-8BD0-26C1E6D94DF6}\\ProxyStubClsid32",
       "{00020424-0000-0000-C000-000000000046}"},
      // IJotrelayBatch's keys come with the type library's registration.
      {"Interface\\{D34752F3-5D59-40BB-84DC-25B0F7A1CAC0}\\ProxyStubClsid32",
       "{00020424-0000-0000-C000-000000000046}"},
      {"Interface\\{D34752F3-5D59-40BB-84DC-25B0F7A1CAC0}\\TypeLib", "{6E1F0B3A-94C2-4D57-8A1E-5B7C2D90F3A6}"},
      // The platform's own IDispatch marshalling, untouched by our local declaration.
      {"Interface\\{00020400-0000-0000-C000-000000000046}\\ProxyStubClsid32",
       "{00020420-0000-0000-C000-000000000046}"},
      {"Interface\\{00020400-0000-0000-C000-000000000046}\\NumMethods", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.value, ClassesValue(c.key));
  }
  char appId[64] = {};
  DWORD size = sizeof(appId);
  EXPECT_EQ(ERROR_SUCCESS, RegGetValueA(HKEY_CLASSES_ROOT, clsid.c_str(), "AppID", RRF_RT_REG_SZ, nullptr, appId, &size));
  EXPECT_STREQ("{9A41E6C2-7B35-4D08-96F2-E15C38A0D7B4}", appId);

  for (const wchar_t* progId : {L"Jotrelay.Scripting", L"Jotrelay.Scripting.1"}) {
    CLSID found = {};
    EXPECT_EQ(S_OK, CLSIDFromProgID(progId, &found));
    EXPECT_TRUE(IsEqualCLSID(CLSID_JotrelayScripting, found));
  }
}

TEST_F(ScriptingEndToEnd, UnregServerRemovesTheScriptingClassWithTheOthers) {
  const ProcessResult unregistered = RunServer(L"/UnregServer");
  ASSERT_TRUE(unregistered.finished);
  EXPECT_EQ(0u, unregistered.exitCode);
  for (const char* key : {"CLSID\\{2767B2AB-642C-45B1-BD1C-6DBC590B8A66}", "Jotrelay.Scripting", "Jotrelay.Scripting.1",
                          "CLSID\\{5D2B9C40-1E7A-4F63-A8D1-3C6E0B9F2471}", "Jotrelay.Jotrelay", "Jotrelay.Jotrelay.1",
                          "AppID\\{9A41E6C2-7B35-4D08-96F2-E15C38A0D7B4}"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(ClassesKeyExists(key));
  }
  EXPECT_TRUE(ClassesKeyExists("CLSID"));
  EXPECT_TRUE(ClassesKeyExists("AppID"));
  // "ActiveX component can't create object".
  const ProcessResult script = RunScript(L"create_only.vbs", {});
  EXPECT_TRUE(Contains(script.output, "create: 429")) << script.output;

  // Registered again, both classes serve as before.
  const ProcessResult registered = RunServer(L"/RegServer");
  ASSERT_EQ(0u, registered.exitCode);
  ComPtr<IJotrelay> relay;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Jotrelay, nullptr, CLSCTX_LOCAL_SERVER, IID_IJotrelay, relay.put_void()));
  ASSERT_EQ(S_OK, SubmitThrough(relay.get(), destination_, L"jotrelay", L"registered again"));
  const ProcessResult again = RunScript(L"submit_one.vbs", {destination_, "and scripts too"});
  ASSERT_TRUE(again.finished);
  relay.reset();
  ExpectEntries(WaitForEntries(tag_, 2), destination_,
                {{"jotrelay", "registered again"}, {"vbscript", "and scripts too"}});
}

}  // namespace
