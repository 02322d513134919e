// Submits one entry per further argument, with the detail "jscript". Arguments: the
// destination, then the payloads.
var relay = new ActiveXObject("Jotrelay.Scripting");
for (var i = 1; i < WScript.Arguments.length; i++) {
  relay.SubmitLogEntry(WScript.Arguments(0), "jscript", WScript.Arguments(i));
}
