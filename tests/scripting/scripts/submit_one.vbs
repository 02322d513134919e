' Submits one entry per further argument, with the detail "vbscript". Arguments: the destination,
' then the payloads.
Option Explicit
Dim relay, i
Set relay = CreateObject("Jotrelay.Scripting")
For i = 1 To WScript.Arguments.Count - 1
  relay.SubmitLogEntry WScript.Arguments(0), "vbscript", WScript.Arguments(i)
Next
