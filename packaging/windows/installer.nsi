; The Windows installer: halvoran-desktop.exe for every user of the machine in
; "Program Files\Halvoran" (the place the administrator actions require), its uninstaller
; uninstall.exe beside it, an entry in the installed-apps list and one in the Start menu.
; Built by cmake/windows.cmake with makensis (./dev package-windows), which defines VERSION,
; FILE_VERSION (four numbers), SHELL_EXE, SETUP_HELPER_EXE, ICON and OUTFILE.
;
; A wizard of a welcome page that says what it does, the installation and a finish page that
; offers to run the shell; the uninstaller asks before it removes anything. In English or
; Simplified Chinese, by the user's language.
;
; Command line (besides NSIS's own /S for a silent run):
;   /P        passive: no question is asked, the window closes itself when done
;   /R        starts the installed shell when done (the one that was there, when nothing was
;             installed)
;   /UPDATE   the running shell is ending by itself (an update's hand-over): it is not asked to;
;             and the update decided the version, so it may be older than the installed one
;   /ARGS ... everything after it is for the shell that /R starts, except a last
;             /HALVORAN_RESTORE_TUNNEL=1, which an update adds for this installer (the shell
;             learns it from its own hand-off file)
; A shell that runs when the installation begins is ended, and started again when it is done.
;
; Exit codes: 0 installed, 1 cancelled, 2 failed, and 1638 (Windows Installer's "another version
; of this product is already installed") when a newer version is installed.
;
; This installer runs with an administrator's rights, which are not the shell's to have: the
; shell is started as the desktop's user (halvoran-setup-helper.exe starts it as a child of the
; desktop's shell, Explorer), never by this process. Where that cannot be done, nothing is
; started, and the details and the finish page tell the user to start it from the Start menu.
;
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
!include WordFunc.nsh
!include MUI2.nsh

!define PRODUCT "Halvoran"
!define SHELL "halvoran-desktop.exe"
!define HELPER "halvoran-setup-helper.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\com.halvoran.desktop"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define STARTUP_APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
!define RESTORE_TUNNEL "/HALVORAN_RESTORE_TUNNEL=1"
; How long the shell that is ending may keep its program in use, in steps of 250 ms (60 s).
!define SHELL_END_STEPS 240
!define NEWER_INSTALLED_EXIT_CODE 1638

Name "${PRODUCT}"
Caption "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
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

Var Passive
Var Restart
Var Update
Var ShellArgs
Var WasRunning   ; 1: a shell ran when the installation began, and it was ended
Var StartFailed  ; 1: the shell could not be started as the desktop's user
Var FinishText

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!define MUI_WELCOMEPAGE_TEXT "$(WelcomeText)"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE FinishPagePre
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishPageShow
!define MUI_FINISHPAGE_TEXT "$FinishText"
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION RunFromFinishPage
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"

LangString WelcomeText ${LANG_ENGLISH} "Setup will install ${PRODUCT} ${VERSION} for every user of this computer.$\r$\n$\r$\nIf ${PRODUCT} is running, it is closed while it is replaced and started again afterwards.$\r$\n$\r$\nClick Install to start the installation."
LangString WelcomeText ${LANG_SIMPCHINESE} "安装程序将为这台电脑的所有用户安装 ${PRODUCT} ${VERSION}。$\r$\n$\r$\n如果 ${PRODUCT} 正在运行，它会在替换期间关闭，之后重新启动。$\r$\n$\r$\n单击“安装”开始安装。"
LangString InstalledText ${LANG_ENGLISH} "${PRODUCT} ${VERSION} has been installed on this computer.$\r$\n$\r$\nClick Finish to close Setup."
LangString InstalledText ${LANG_SIMPCHINESE} "${PRODUCT} ${VERSION} 已安装到这台电脑。$\r$\n$\r$\n单击“完成”关闭安装程序。"
LangString StartFromStartMenu ${LANG_ENGLISH} "${PRODUCT} could not be started for you: start it from the Start menu."
LangString StartFromStartMenu ${LANG_SIMPCHINESE} "无法为你启动 ${PRODUCT}，请从“开始”菜单启动它。"
LangString NotStarted ${LANG_ENGLISH} "${PRODUCT} was not started (start it from the Start menu):"
LangString NotStarted ${LANG_SIMPCHINESE} "${PRODUCT} 未启动（请从“开始”菜单启动它）："
LangString NewerInstalled ${LANG_ENGLISH} "${PRODUCT} $0 is installed, which is newer than the version ${VERSION} in this installer.$\r$\n$\r$\nTo install ${VERSION}, uninstall ${PRODUCT} first."
LangString NewerInstalled ${LANG_SIMPCHINESE} "已安装的 ${PRODUCT} $0 比此安装程序中的 ${VERSION} 版本更新。$\r$\n$\r$\n如需安装 ${VERSION}，请先卸载 ${PRODUCT}。"
LangString StillRunning ${LANG_ENGLISH} "${PRODUCT} is still running: ${SHELL} cannot be replaced."
LangString StillRunning ${LANG_SIMPCHINESE} "${PRODUCT} 仍在运行，无法替换 ${SHELL}。"
LangString CannotWrite ${LANG_ENGLISH} "${SHELL} cannot be written."
LangString CannotWrite ${LANG_SIMPCHINESE} "无法写入 ${SHELL}。"
LangString StillRunningRemove ${LANG_ENGLISH} "${PRODUCT} is still running: ${SHELL} cannot be removed."
LangString StillRunningRemove ${LANG_SIMPCHINESE} "${PRODUCT} 仍在运行，无法删除 ${SHELL}。"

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

; The helper into this run's own temporary folder, which goes when the run ends.
!macro EXTRACT_HELPER
  InitPluginsDir
  File "/oname=$PLUGINSDIR\${HELPER}" "${SETUP_HELPER_EXE}"
!macroend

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

; A shell that runs in this session is handed the maintenance flag, as a later start of it would
; hand it over, and ends. $WasRunning tells whether one did.
!macro END_RUNNING_SHELL un
Function ${un}EndRunningShell
  nsExec::ExecToStack '"$PLUGINSDIR\${HELPER}" end-shell'
  Pop $0
  Pop $1
  ${If} $0 == 0
    StrCpy $WasRunning 1
  ${Else}
    StrCpy $WasRunning 0
  ${EndIf}
FunctionEnd
!macroend
!insertmacro END_RUNNING_SHELL ""
!insertmacro END_RUNNING_SHELL "un."

; Starts the installed shell with the arguments in $0 as the desktop's user. When that cannot
; be done nothing is started: $StartFailed becomes 1 and the details say why.
Function StartShell
  nsExec::ExecToStack '"$PLUGINSDIR\${HELPER}" start "$INSTDIR\${SHELL}" $0'
  Pop $1
  Pop $2
  ${If} $1 != 0
    StrCpy $StartFailed 1
    DetailPrint "$(NotStarted) $2"
  ${EndIf}
FunctionEnd

; After an installation, or after one that failed: the shell an update asks for (/R) with its
; arguments, or the one this installation ended, back in the tray where it waits at sign-in.
Function StartShellAgain
  ${If} $Restart == 1
    StrCpy $0 $ShellArgs
    Call StartShell
  ${ElseIf} $WasRunning == 1
    StrCpy $0 "--halvoran-background"
    Call StartShell
  ${EndIf}
FunctionEnd

Function .onInit
  SetRegView 64
  SetShellVarContext all
  Call ReadArguments
  StrCpy $WasRunning 0
  StrCpy $StartFailed 0
  ${If} $Passive == 1
    SetAutoClose true
  ${EndIf}
  ; An older version does not replace a newer one, unless an update decided so.
  ${If} $Update == 0
    ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "DisplayVersion"
    ${If} $0 != ""
      ${VersionCompare} "$0" "${VERSION}" $1
      ${If} $1 == 1
        MessageBox MB_OK|MB_ICONSTOP "$(NewerInstalled)" /SD IDOK
        SetErrorLevel ${NEWER_INSTALLED_EXIT_CODE}
        Quit
      ${EndIf}
    ${EndIf}
  ${EndIf}
  !insertmacro EXTRACT_HELPER
FunctionEnd

Function SkipWhenPassive
  ${If} $Passive == 1
    Abort
  ${EndIf}
FunctionEnd

; A passive run shows the finish page only to say that the shell must be started by hand.
Function FinishPagePre
  StrCpy $FinishText "$(InstalledText)"
  ${If} $StartFailed == 1
    StrCpy $FinishText "$FinishText$\r$\n$\r$\n$(StartFromStartMenu)"
  ${ElseIf} $Passive == 1
    Abort
  ${EndIf}
FunctionEnd

Function FinishPageShow
  ${If} $StartFailed == 1
    ShowWindow $mui.FinishPage.Run ${SW_HIDE}
  ${EndIf}
FunctionEnd

Function RunFromFinishPage
  StrCpy $0 ""
  Call StartShell
  ${If} $StartFailed == 1
    MessageBox MB_OK|MB_ICONINFORMATION "$(StartFromStartMenu)"
  ${EndIf}
FunctionEnd

Section
  SetOutPath "$INSTDIR"
  ${If} $Update == 0
    Call EndRunningShell
  ${EndIf}
  Call RemoveShellProgram
  ${If} $0 != "removed"
    Abort "$(StillRunning)"
  ${EndIf}
  ClearErrors
  File "/oname=${SHELL}" "${SHELL_EXE}"
  ${If} ${Errors}
    Abort "$(CannotWrite)"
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

  Call StartShellAgain
SectionEnd

; Nothing was installed: the shell that is there starts again all the same.
Function .onInstFailed
  ${If} ${FileExists} "$INSTDIR\${SHELL}"
    Call StartShellAgain
  ${EndIf}
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
  !insertmacro EXTRACT_HELPER
FunctionEnd

; The shell's files, its entries and the user's login item go; the folder goes when nothing
; else is in it (the command-line program and its files stay).
Section Uninstall
  ; Its window shows no details, so it closes itself once done.
  SetAutoClose true
  Call un.EndRunningShell
  Call un.RemoveShellProgram
  ${If} $0 != "removed"
    Abort "$(StillRunningRemove)"
  ${EndIf}
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; The login item is the desktop user's own. The current user's keys are theirs only when this
  ; uninstaller runs as that user; with an administrator's password that a standard user typed
  ; in, they are the administrator's, and the shell removed the user's own before it started
  ; this uninstaller.
  nsExec::ExecToStack '"$PLUGINSDIR\${HELPER}" is-desktop-user'
  Pop $0
  Pop $1
  ${If} $0 == 0
    DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
    DeleteRegValue HKCU "${STARTUP_APPROVED_KEY}" "${PRODUCT}"
  ${EndIf}
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
