' Submits entries of about 8 KB through the scripting class until one is refused, and says how
' the submissions went; the flood test runs it while the queue is at its bound. Its argument is
' the destination.
On Error Resume Next
Set relay = CreateObject("Jotrelay.Scripting")
If Err.Number <> 0 Then
  WScript.Echo "create: " & Hex(Err.Number)
  WScript.Quit 2
End If
destination = WScript.Arguments(0)
text = String(4000, "s")
refused = 0
accepted = 0
other = ""
For i = 1 To 300
  Err.Clear
  relay.SubmitLogEntry destination, text, text
  If Err.Number = 0 Then
    accepted = accepted + 1
  ElseIf Hex(Err.Number) = "80070718" Then
    refused = refused + 1
    Exit For
  Else
    other = Hex(Err.Number)
    Exit For
  End If
Next
WScript.Echo "script refused=" & refused & " accepted=" & accepted & " other=" & other
Set relay = Nothing
