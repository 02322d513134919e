// Where the library's files go: into the DataFolder under HKLM\SOFTWARE\Jotrelay when it is
// there, beside the DLL when it is not, and nowhere when it is there but cannot be used. HKLM
// is redirected in this process to a scratch key, so the prefix's own settings stay untouched.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/rillcore/rill_fixture.h"

namespace {

using rill_fixture::Exists;
using rill_fixture::FilesUnder;
using rill_fixture::ProfileValue;
using rill_fixture::WriteText;

class DataFolderTest : public rill_fixture::LibraryFolderTest {
 protected:
  void SetUp() override {
    RillFolderTest::SetUp();
    scratchPath_ = "Software\\JotrelayTests\\DataFolder" + std::to_string(GetCurrentProcessId());
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, scratchPath_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &scratch_, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_LOCAL_MACHINE, scratch_));
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Jotrelay", 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &settings_, nullptr));
  }
  void TearDown() override {
    RillFolderTest::TearDown();  // unloads the library before HKLM is itself again
    if (settings_ != nullptr) RegCloseKey(settings_);
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    if (scratch_ != nullptr) RegCloseKey(scratch_);
    RegDeleteTreeA(HKEY_CURRENT_USER, scratchPath_.c_str());
  }

  void SetDataFolder(DWORD type, const std::string& value) {
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(settings_, "DataFolder", 0, type,
                                            reinterpret_cast<const BYTE*>(value.c_str()),
                                            static_cast<DWORD>(value.size() + 1)));
  }
  void SetDataFolderNumber(DWORD value) {
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(settings_, "DataFolder", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                            sizeof(value)));
  }
  void ClearDataFolder() { RegDeleteValueA(settings_, "DataFolder"); }

  // The files beside the DLL, leaving out the data folder's own subfolder.
  std::vector<std::string> FilesBesideTheDll(const std::string& except) {
    std::vector<std::string> files;
    for (const std::string& file : FilesUnder(folder_)) {
      if (except.empty() || file.rfind(except + "\\", 0) != 0) files.push_back(file);
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  std::string scratchPath_;
  HKEY scratch_ = nullptr;
  HKEY settings_ = nullptr;
};

TEST_F(DataFolderTest, EveryFileGoesToTheDataFolderAndNothingBesideTheDll) {
  const std::string data = folder_ + "\\data";
  ASSERT_TRUE(CreateDirectoryA(data.c_str(), nullptr));
  SetDataFolder(REG_SZ, data + "\\");  // the installer may write a trailing backslash
  StreamReceiver receiver;
  ASSERT_TRUE(receiver.Listen());
  // A rillcore.ini beside the DLL is not the one read any more.
  Configure("[destinations]\r\n*=beside\r\n[sink:beside]\r\ntype=file\r\npath=beside.log\r\n");
  WriteText(data + "\\rillcore.ini",
            "[destinations]\r\norders=files\r\nevents=relay\r\n[sink:files]\r\ntype=file\r\n"
            "[sink:relay]\r\ntype=tcp\r\nhost=127.0.0.1\r\nconnect-timeout-ms=200\r\nport=" +
                std::to_string(receiver.port()) + "\r\n");
  Load();
  EXPECT_EQ(S_OK, library_.Send("orders", "d", "to the data folder"));
  EXPECT_EQ(S_OK, library_.Send("events", "d", "through the data folder's spool"));
  ASSERT_TRUE(receiver.Accept());
  ASSERT_EQ(1u, receiver.Read(0, "spool").size());
  library_.Unload();
  EXPECT_EQ(1u, Lines(ReadAll(data + "\\logs\\orders.log")).size());
  EXPECT_TRUE(Exists(data + "\\spool\\relay.spool"));
  const std::string status = data + "\\rillcore-status.ini";
  EXPECT_EQ("1", ProfileValue(status, "sink:files/orders", "delivered"));
  EXPECT_EQ("1", ProfileValue(status, "sink:relay", "delivered"));
  EXPECT_EQ(data + "\\rillcore.ini", ProfileValue(status, "rillcore", "configuration"));
  EXPECT_EQ((std::vector<std::string>{"rillcore.dll", "rillcore.ini"}), FilesBesideTheDll("data"));
}

TEST_F(DataFolderTest, WithoutAValueOrAConfigurationTheDefaultsApplyInTheRightFolder) {
  const std::string data = folder_ + "\\data";
  ASSERT_TRUE(CreateDirectoryA(data.c_str(), nullptr));
  SetDataFolder(REG_SZ, data);
  Load();
  EXPECT_EQ(S_OK, library_.Send("orders", "d", "default route, data folder"));
  library_.Unload();
  EXPECT_EQ(1u, Lines(ReadAll(data + "\\logs\\orders.log")).size());
  EXPECT_EQ((std::vector<std::string>{"rillcore.dll"}), FilesBesideTheDll("data"));

  ClearDataFolder();  // as in a copy unpacked from the zip: everything beside the DLL
  Load();
  EXPECT_EQ(S_OK, library_.Send("orders", "d", "default route, beside the DLL"));
  library_.Unload();
  EXPECT_EQ(1u, Lines(ReadAll(folder_ + "\\logs\\orders.log")).size());
  EXPECT_EQ("1", Counter("orders", "delivered"));
  EXPECT_EQ(1u, Lines(ReadAll(data + "\\logs\\orders.log")).size());
}

TEST_F(DataFolderTest, AFolderThatCannotBeUsedIsNamedBesideTheDllAndEntriesAreRefused) {
  WriteText(folder_ + "\\a-file", "not a folder");
  struct Case {
    const char* name;
    DWORD type;
    std::string value;
    HRESULT expected;
    std::string error;
  };
  const std::string missing = folder_ + "\\missing";
  const Case cases[] = {
      {"missing folder", REG_SZ, missing, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
       "DataFolder \"" + missing + "\" under HKLM\\SOFTWARE\\Jotrelay does not exist"},
      {"a file", REG_SZ, folder_ + "\\a-file", HRESULT_FROM_WIN32(ERROR_DIRECTORY),
       "DataFolder \"" + folder_ + "\\a-file\" under HKLM\\SOFTWARE\\Jotrelay is not a folder"},
      {"relative", REG_SZ, "data", HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME),
       "DataFolder \"data\" under HKLM\\SOFTWARE\\Jotrelay is not an absolute path (C:\\... or \\\\server\\share\\...)"},
      {"empty", REG_SZ, "", HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME),
       "DataFolder \"\" under HKLM\\SOFTWARE\\Jotrelay is not an absolute path (C:\\... or \\\\server\\share\\...)"},
      {"expandable string", REG_EXPAND_SZ, folder_, HRESULT_FROM_WIN32(ERROR_DATATYPE_MISMATCH),
       "DataFolder under HKLM\\SOFTWARE\\Jotrelay is not a REG_SZ value (type 2)"},
      {"number", REG_DWORD, "", HRESULT_FROM_WIN32(ERROR_DATATYPE_MISMATCH),
       "DataFolder under HKLM\\SOFTWARE\\Jotrelay is not a REG_SZ value (type 4)"},
  };
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.type == REG_DWORD) {
      SetDataFolderNumber(1);
    } else {
      SetDataFolder(c.type, c.value);
    }
    Load();
    EXPECT_EQ(c.expected, library_.Send("orders", "d", "refused"));
    EXPECT_EQ(c.expected, library_.Send(nullptr, "d", "refused"));
    refused += 2;
    library_.Unload();
    EXPECT_EQ(c.error, Status("rillcore", "error"));
    EXPECT_EQ(std::to_string(refused), Status("unrouted", "refused"));
    EXPECT_EQ("(not read: the data folder cannot be used)", Status("rillcore", "configuration"));
    EXPECT_FALSE(Exists(missing));
    EXPECT_EQ((std::vector<std::string>{"a-file", "rillcore-status.ini", "rillcore.dll"}), FilesBesideTheDll(""));
  }
}

}  // namespace
