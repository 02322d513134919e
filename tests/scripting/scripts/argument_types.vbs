' Arguments that are not text: Booleans are converted; Null, arrays and objects are refused.
' Argument: the destination. Reports each refusal's error number.
Option Explicit
Dim relay, destination
destination = WScript.Arguments(0)
Set relay = CreateObject("Jotrelay.Scripting")
relay.SubmitLogEntry destination, "true", True
relay.SubmitLogEntry destination, "false", False
On Error Resume Next
relay.SubmitLogEntry destination, "null", Null
WScript.Echo "null: " & Err.Number
Err.Clear
relay.SubmitLogEntry destination, "array", Array(1, 2)
WScript.Echo "array: " & Err.Number
Err.Clear
relay.SubmitLogEntry destination, "object", relay
WScript.Echo "object: " & Err.Number
Err.Clear
On Error GoTo 0
relay.SubmitLogEntry destination, "after", "ok"
WScript.Echo "done"
