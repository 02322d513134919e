// Calls with too few and too many arguments on one object, then goes on with it.
// Argument: the destination.
var destination = WScript.Arguments(0);
var relay = new ActiveXObject("Jotrelay.Scripting");
relay.SubmitLogEntry(destination, "before", "ok");
try {
  relay.SubmitLogEntry(destination, "too few");
  WScript.Echo("too few: no error");
} catch (e) {
  WScript.Echo("too few: " + (e.number >>> 0).toString(16));
}
try {
  relay.SubmitLogEntry(destination, "too many", "x", "y");
  WScript.Echo("too many: no error");
} catch (e) {
  WScript.Echo("too many: " + (e.number >>> 0).toString(16));
}
relay.SubmitLogEntry(destination, "after", "ok");
WScript.Echo("uncaught next");
// Not caught: the script stops here.
relay.SubmitLogEntry(destination);
relay.SubmitLogEntry(destination, "not reached", "x");
WScript.Echo("not reached");
