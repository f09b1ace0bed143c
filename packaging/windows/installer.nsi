; The Windows installer: halvoran-desktop.exe for every user of the machine in
; "Program Files\Halvoran" (the place the administrator actions require), its uninstaller
; uninstall.exe beside it, an entry in the installed-apps list and one in the Start menu.
; Built by cmake/windows.cmake with makensis (./dev package-windows), which defines VERSION,
; FILE_VERSION (four numbers), SHELL_EXE, ICON and OUTFILE.
;
; Command line (besides NSIS's own /S for a silent run):
;   /P        passive: no question is asked, the window closes itself when done
;   /R        starts the installed shell when done (the one that was there, when nothing was
;             installed)
;   /UPDATE   the running shell is ending by itself (an update's hand-over): it is not asked to
;   /ARGS ... everything after it is for the shell that /R starts, except a last
;             /HALVORAN_RESTORE_TUNNEL=1, which an update adds for this installer (the shell
;             learns it from its own hand-off file)
; The command-line program beside the shell is installed by its own installer: it is neither
; installed nor removed here.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS all
ManifestDPIAware true

!include LogicLib.nsh
!include FileFunc.nsh

!define PRODUCT "Halvoran"
!define SHELL "halvoran-desktop.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\com.halvoran.desktop"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define STARTUP_APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
!define RESTORE_TUNNEL "/HALVORAN_RESTORE_TUNNEL=1"
; How long the shell that is ending may keep its program in use, in steps of 250 ms (60 s).
!define SHELL_END_STEPS 240

Name "${PRODUCT}"
Caption "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${FILE_VERSION}"
VIFileVersion "${FILE_VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright 2024-2026 Halvoran"

Page instfiles
UninstPage instfiles

Var Passive
Var Restart
Var Update
Var ShellArgs

; Reads this installer's options, and the shell's arguments after /ARGS, from its command line.
Function ReadArguments
  ${GetParameters} $0
  StrCpy $Passive 0
  StrCpy $Restart 0
  StrCpy $Update 0
  StrCpy $ShellArgs ""
  ${Do}
    ; The next word: spaces skipped, then up to the next space.
    ${Do}
      StrCpy $1 $0 1
      ${IfThen} $1 != " " ${|} ${ExitDo} ${|}
      StrCpy $0 $0 "" 1
    ${Loop}
    ${IfThen} $0 == "" ${|} ${ExitDo} ${|}
    StrCpy $2 0
    ${Do}
      StrCpy $1 $0 1 $2
      ${IfThen} $1 == "" ${|} ${ExitDo} ${|}
      ${IfThen} $1 == " " ${|} ${ExitDo} ${|}
      IntOp $2 $2 + 1
    ${Loop}
    StrCpy $1 $0 $2
    StrCpy $0 $0 "" $2
    ${If} $1 S== "/ARGS"
      StrCpy $ShellArgs $0 "" 1
      ${ExitDo}
    ${ElseIf} $1 S== "/P"
      StrCpy $Passive 1
    ${ElseIf} $1 S== "/R"
      StrCpy $Restart 1
    ${ElseIf} $1 S== "/UPDATE"
      StrCpy $Update 1
    ${EndIf}
  ${Loop}
  ; An update's own argument, last on the line, is not the shell's.
  StrLen $1 "${RESTORE_TUNNEL}"
  StrLen $2 $ShellArgs
  ${If} $ShellArgs S== "${RESTORE_TUNNEL}"
    StrCpy $ShellArgs ""
  ${ElseIf} $2 > $1
    IntOp $3 $2 - $1
    IntOp $3 $3 - 1
    StrCpy $4 $ShellArgs "" $3
    ${If} $4 S== " ${RESTORE_TUNNEL}"
      StrCpy $ShellArgs $ShellArgs $3
    ${EndIf}
  ${EndIf}
FunctionEnd

; Removes the installed shell's program once no shell runs it any more. $0 is "removed", or
; "in use" when it still is after the time an ending shell may take.
!macro REMOVE_SHELL_PROGRAM un
Function ${un}RemoveShellProgram
  StrCpy $1 0
  ${Do}
    ClearErrors
    Delete "$INSTDIR\${SHELL}"
    ${IfNot} ${Errors}
      StrCpy $0 "removed"
      ${ExitDo}
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 >= ${SHELL_END_STEPS}
      StrCpy $0 "in use"
      ${ExitDo}
    ${EndIf}
    Sleep 250
  ${Loop}
FunctionEnd
!macroend
!insertmacro REMOVE_SHELL_PROGRAM ""
!insertmacro REMOVE_SHELL_PROGRAM "un."

; A shell that runs in this session ends at the maintenance flag (a start with it hands it over
; and ends too; without a running shell it presents nothing and ends).
!macro END_RUNNING_SHELL
  ${If} ${FileExists} "$INSTDIR\${SHELL}"
    ExecWait '"$INSTDIR\${SHELL}" --halvoran-maintenance-exit'
  ${EndIf}
!macroend

Function .onInit
  SetRegView 64
  SetShellVarContext all
  Call ReadArguments
  ${If} $Passive == 1
    SetAutoClose true
  ${EndIf}
FunctionEnd

Section
  SetOutPath "$INSTDIR"
  ${If} $Update == 0
    !insertmacro END_RUNNING_SHELL
  ${EndIf}
  Call RemoveShellProgram
  ${If} $0 != "removed"
    Abort "${PRODUCT} is still running: ${SHELL} cannot be replaced."
  ${EndIf}
  ClearErrors
  File "/oname=${SHELL}" "${SHELL_EXE}"
  ${If} ${Errors}
    Abort "${SHELL} cannot be written."
  ${EndIf}
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${SHELL}"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${SHELL}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/M=${SHELL} /S=0K /G=0" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  ${If} $Restart == 1
    Exec '"$INSTDIR\${SHELL}" $ShellArgs'
  ${EndIf}
SectionEnd

; Nothing was installed: the shell that is there starts again all the same.
Function .onInstFailed
  ${If} $Restart == 1
  ${AndIf} ${FileExists} "$INSTDIR\${SHELL}"
    SetOutPath "$INSTDIR"
    Exec '"$INSTDIR\${SHELL}" $ShellArgs'
  ${EndIf}
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

; The shell's files, its entries and this user's login item go; the folder goes when nothing
; else is in it (the command-line program and its files stay).
Section Uninstall
  ; Its window shows no details, so it closes itself once done.
  SetAutoClose true
  !insertmacro END_RUNNING_SHELL
  Call un.RemoveShellProgram
  ${If} $0 != "removed"
    Abort "${PRODUCT} is still running: ${SHELL} cannot be removed."
  ${EndIf}
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  DeleteRegValue HKCU "${STARTUP_APPROVED_KEY}" "${PRODUCT}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
