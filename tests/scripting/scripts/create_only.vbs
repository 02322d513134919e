' Tries to create the scripting class and reports the error number (0 when it was created).
Option Explicit
Dim relay
On Error Resume Next
Set relay = CreateObject("Jotrelay.Scripting")
WScript.Echo "create: " & Err.Number
