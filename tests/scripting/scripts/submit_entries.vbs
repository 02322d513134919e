' Submits the entries the end-to-end test expects, through the scripting class by ProgID.
' Argument: the destination.
Option Explicit
Dim relay, destination, i
destination = WScript.Arguments(0)
Set relay = CreateObject("Jotrelay.Scripting")
relay.SubmitLogEntry destination, "ascii", "plain text"
' This script host has no ChrW; Chr takes the ANSI code page (1252 in the tests).
relay.SubmitLogEntry destination, "latin", "caf" & Chr(233) & " " & Chr(252) & "ber"
relay.SubmitLogEntry destination, "", ""
relay.SubmitLogEntry destination, "number", 42
relay.SubmitLogEntry destination, "fraction", 2.5
For i = 1 To 5
  relay.SubmitLogEntry destination, "loop", "entry " & i
Next
' A variable arrives by reference, and is converted all the same.
relay.SubmitLogEntry destination, "variable", i
WScript.Echo "submitted"
