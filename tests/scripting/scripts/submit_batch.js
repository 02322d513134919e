// Batches from JScript: the language's own arrays, taken as they are, and the SAFEARRAY that a
// Scripting.Dictionary's Items() gives; then each malformed batch, refused whole with
// E_INVALIDARG. Argument: the destination. Reports each refusal's error number in hexadecimal.
var d = WScript.Arguments(0);
var relay = new ActiveXObject("Jotrelay.Scripting");
relay.SubmitLogEntry(d, "single", "before");
relay.SubmitLogEntries([d, d, d, d], ["j1", "j2", "j3", "j4"], ["text", 42, true, 2.5]);
var payloads = new ActiveXObject("Scripting.Dictionary");
payloads.Add(1, "first");
payloads.Add(2, "second");
relay.SubmitLogEntries([d, d], ["k1", "k2"], payloads.Items());
var sparse = [];
sparse[1] = "set";
relay.SubmitLogEntries([d, d], ["h1", "h2"], sparse);
function Try(name, destinations, details, texts) {
  try {
    relay.SubmitLogEntries(destinations, details, texts);
    WScript.Echo(name + ": no error");
  } catch (e) {
    WScript.Echo(name + ": " + (e.number >>> 0).toString(16).toUpperCase());
  }
}
Try("unequal", [d, d], ["x", "x"], ["x"]);
Try("empty", [], [], []);
Try("null element", [d, d], ["x", "x"], ["x", null]);
Try("object element", [d, d], ["x", "x"], ["x", relay]);
Try("not an array", d, "x", "x");
Try("no length", {}, {}, {});
relay.SubmitLogEntry(d, "single", "after");
WScript.Echo("done");
