; The Windows installer: the window, the CLI, a Start-menu entry and an
; uninstaller, for 64-bit Windows. Built by the "installer" target of the
; Windows build, which passes VERSION, STAGE (the files to install), STAGE_LIST
; and OUTFILE.
;
; By default it installs for the user who runs it and needs no administrator
; rights: into the user's local programs folder (%LOCALAPPDATA%\Programs), with
; the user's own Start-menu entry and uninstall key (HKCU). An administrator
; installs for every user with /ALLUSERS (Program Files, the common Start menu,
; HKLM), from an installer started "as administrator". /S is silent, /D=folder
; (last) picks another folder in either mode.
; A 64-bit installer: runs without 32-bit support (Wine without wine32).
Target amd64-unicode
SetCompressor /SOLID lzma
!include x64.nsh
!include LogicLib.nsh
!include FileFunc.nsh

Name "yantu-import ${VERSION}"
OutFile "${OUTFILE}"
; No UAC prompt: a per-user install must work on a computer whose user is not
; an administrator.
RequestExecutionLevel user
ShowInstDetails show

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\yantu-import"
; Windows' "The requested operation requires elevation".
!define ERROR_ELEVATION_REQUIRED 740

; 1 for an install for every user. SHCTX (the registry root) and the shell
; folders follow it through SetShellVarContext.
Var allUsers

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Stops unless the process has administrator rights.
!macro requireAdmin
  UserInfo::GetAccountType
  Pop $R9
  ${If} $R9 != "Admin"
    MessageBox MB_ICONSTOP "L'installation pour tous les utilisateurs nécessite les droits d'administrateur : lancez le programme en tant qu'administrateur." /SD IDOK
    SetErrorLevel ${ERROR_ELEVATION_REQUIRED}
    Quit
  ${EndIf}
!macroend

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "yantu-import nécessite une version 64 bits de Windows." /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  StrCpy $allUsers 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/ALLUSERS" $R1
  ${IfNot} ${Errors}
    StrCpy $allUsers 1
  ${EndIf}
  ${If} $allUsers == 1
    !insertmacro requireAdmin
    SetShellVarContext all
  ${Else}
    SetShellVarContext current
  ${EndIf}
  ; /D= wins; otherwise the folder of an earlier install of the same kind, or
  ; the default one.
  ${If} $INSTDIR == ""
    ReadRegStr $INSTDIR SHCTX "${UNINSTALL_KEY}" "InstallLocation"
  ${EndIf}
  ${If} $INSTDIR == ""
    ${If} $allUsers == 1
      StrCpy $INSTDIR "$PROGRAMFILES64\yantu-import"
    ${Else}
      StrCpy $INSTDIR "$LOCALAPPDATA\Programs\yantu-import"
    ${EndIf}
  ${EndIf}
FunctionEnd

; The uninstaller removes the install it was written with: machine-wide when
; the machine's uninstall key names its folder.
Function un.onInit
  SetRegView 64
  StrCpy $allUsers 0
  ReadRegStr $R0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $R0 != ""
  ${AndIf} $R0 == $INSTDIR
    StrCpy $allUsers 1
  ${EndIf}
  ${If} $allUsers == 1
    !insertmacro requireAdmin
    SetShellVarContext all
  ${Else}
    SetShellVarContext current
  ${EndIf}
FunctionEnd

Section "yantu-import"
  SetOutPath "$INSTDIR"
  File /r "${STAGE}\*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\yantu-import.lnk" "$INSTDIR\yantu-import.exe"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "yantu-import"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "yantu-import"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\yantu-import.exe"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The window's remembered form (HKCU\Software\yantu-import\yantu-import) is the
; user's and stays, as it would for a reinstall.
Section "Uninstall"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
  Delete "$SMPROGRAMS\yantu-import.lnk"
  ; Only what the installer put there: the staged list is written at build time.
  !include "${STAGE_LIST}"
  Delete "$INSTDIR\uninstall.exe"
  ; Last: the checks take a missing folder for a finished uninstall.
  RMDir "$INSTDIR"
SectionEnd
