' Batches from VBScript: arrays of mixed values, converted as single arguments are; a Split()
' result (an array of strings); then each malformed batch, refused whole with E_INVALIDARG.
' Argument: the destination. Reports each refusal's error number in hexadecimal.
Option Explicit
Dim relay, destination, d, grid(1, 1), holes(1)
destination = WScript.Arguments(0)
d = destination
Set relay = CreateObject("Jotrelay.Scripting")
relay.SubmitLogEntry destination, "single", "before"
relay.SubmitLogEntries Array(d, d, d, d), Array("b1", "b2", "b3", "b4"), Array("text", 42, True, 2.5)
relay.SubmitLogEntries Split(d & "|" & d, "|"), Split("s1 s2"), Split("first second")
holes(0) = "set"
relay.SubmitLogEntries Array(d, d), Array("h1", "h2"), holes
On Error Resume Next
relay.SubmitLogEntries Array(d, d), Array("x", "x"), Array("x")
WScript.Echo "unequal: " & Hex(Err.Number)
Err.Clear
relay.SubmitLogEntries Array(), Array(), Array()
WScript.Echo "empty: " & Hex(Err.Number)
Err.Clear
relay.SubmitLogEntries Array(d, d), Array("x", "x"), Array("x", Null)
WScript.Echo "null element: " & Hex(Err.Number)
Err.Clear
relay.SubmitLogEntries Array(d, d), Array("x", "x"), Array("x", relay)
WScript.Echo "object element: " & Hex(Err.Number)
Err.Clear
relay.SubmitLogEntries grid, grid, grid
WScript.Echo "two dimensions: " & Hex(Err.Number)
Err.Clear
relay.SubmitLogEntries d, "x", "x"
WScript.Echo "not an array: " & Hex(Err.Number)
Err.Clear
On Error GoTo 0
relay.SubmitLogEntry destination, "single", "after"
WScript.Echo "done"
