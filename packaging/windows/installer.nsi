; The Windows installer: the window, the CLI, a Start-menu entry and an
; uninstaller, for 64-bit Windows. Built by the "installer" target of the
; Windows build, which passes VERSION, STAGE (the files to install) and OUTFILE.
; A 64-bit installer: runs without 32-bit support (Wine without wine32).
Target amd64-unicode
SetCompressor /SOLID lzma
!include x64.nsh

Name "yantu-import ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\yantu-import"
InstallDirRegKey HKLM "Software\yantu-import" "InstallDir"
RequestExecutionLevel admin
ShowInstDetails show

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\yantu-import"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "yantu-import nécessite une version 64 bits de Windows."
    Abort
  ${EndIf}
  SetRegView 64
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "yantu-import"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File /r "${STAGE}\*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\yantu-import.lnk" "$INSTDIR\yantu-import.exe"
  WriteRegStr HKLM "Software\yantu-import" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "yantu-import"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "yantu-import"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\yantu-import.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "Software\yantu-import"
  Delete "$SMPROGRAMS\yantu-import.lnk"
  ; Only what the installer put there: the staged list is written at build time.
  !include "${STAGE_LIST}"
  Delete "$INSTDIR\uninstall.exe"
  ; Last: the checks take a missing folder for a finished uninstall.
  RMDir "$INSTDIR"
SectionEnd
