// Arguments that are not text: Booleans are converted; null, arrays and objects are refused.
// Argument: the destination. Reports each refusal's error number.
var destination = WScript.Arguments(0);
var relay = new ActiveXObject("Jotrelay.Scripting");
relay.SubmitLogEntry(destination, "true", true);
relay.SubmitLogEntry(destination, "false", false);
function Try(name, value) {
  try {
    relay.SubmitLogEntry(destination, name, value);
    WScript.Echo(name + ": no error");
  } catch (e) {
    WScript.Echo(name + ": " + (e.number >>> 0).toString(16));
  }
}
Try("null", null);
Try("array", [1, 2]);
Try("object", relay);
relay.SubmitLogEntry(destination, "after", "ok");
WScript.Echo("done");
