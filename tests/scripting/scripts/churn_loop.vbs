' The most common script pattern, in a loop: create the object, log one entry, release it.
' Arguments: the destination, the detail, the number of cycles. Reports every failure, then
' the count of them.
Option Explicit
Dim destination, detail, cycles, i, relay, failures
destination = WScript.Arguments(0)
detail = WScript.Arguments(1)
cycles = CInt(WScript.Arguments(2))
failures = 0
On Error Resume Next
For i = 1 To cycles
  Set relay = CreateObject("Jotrelay.Scripting")
  If Err.Number <> 0 Then
    WScript.Echo "create " & i & ": " & Err.Number
    failures = failures + 1
    Err.Clear
  Else
    relay.SubmitLogEntry destination, detail, CStr(i)
    If Err.Number <> 0 Then
      WScript.Echo "submit " & i & ": " & Err.Number
      failures = failures + 1
      Err.Clear
    End If
  End If
  Set relay = Nothing
Next
WScript.Echo "failures: " & failures
