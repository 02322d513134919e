' Calls with too few and too many arguments on one object, then goes on with it.
' Argument: the destination.
Option Explicit
Dim relay, destination
destination = WScript.Arguments(0)
Set relay = CreateObject("Jotrelay.Scripting")
relay.SubmitLogEntry destination, "before", "ok"
On Error Resume Next
relay.SubmitLogEntry destination, "too few"
WScript.Echo "too few: " & Err.Number
Err.Clear
relay.SubmitLogEntry destination, "too many", "x", "y"
WScript.Echo "too many: " & Err.Number
Err.Clear
On Error GoTo 0
relay.SubmitLogEntry destination, "after", "ok"
WScript.Echo "uncaught next"
' Not caught: the script stops here.
relay.SubmitLogEntry destination, "uncaught"
relay.SubmitLogEntry destination, "not reached", "x"
WScript.Echo "not reached"
