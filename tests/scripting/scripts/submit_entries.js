// Submits the entries the end-to-end test expects, through the scripting class by ProgID.
// Argument: the destination.
var destination = WScript.Arguments(0);
var relay = new ActiveXObject("Jotrelay.Scripting.1");
relay.SubmitLogEntry(destination, "ascii", "plain text");
relay.SubmitLogEntry(destination, "latin", "caf\u00e9 \u00fcber");
relay.SubmitLogEntry(destination, "beyond the code page", "zh \u4e2d");
relay.SubmitLogEntry(destination, "", "");
relay.SubmitLogEntry(destination, "number", 42);
relay.SubmitLogEntry(destination, "fraction", 2.5);
for (var i = 1; i <= 5; i++) {
  relay.SubmitLogEntry(destination, "loop", "entry " + i);
}
relay.SubmitLogEntry(destination, "variable", i);
WScript.Echo("submitted");
