; The Windows installer of Calvorin Kivoro (Debian's NSIS: makensis, Modern
; UI 2). Installs for the current user only, into the user's program folder:
; the launcher under the program's name, and current\ with the program, the
; GL loader DLL and the licences of the bundled libraries (and, for a copy
; that updates itself, update-settings.json and update-key.pem). Runs the
; program's after-install hook (it registers the link scheme), makes a
; Start-menu entry and an uninstaller that runs the before-uninstall hook
; first.
; Pages: welcome, licence (the program's, then the bundled libraries'), the
; install folder, progress, finish with "Run Calvorin Kivoro" (ticked). The
; uninstaller's page offers to remove the user's settings, saved passwords
; and downloaded models too (not ticked; a silent /S run keeps them).
; scripts/build-windows-installer passes VERSION, STAGE (the files to
; install, with licence.txt and the icon beside them), SIZE_KB and OUTFILE.
; A 64-bit installer, as the program is (Wine here has no 32-bit side).
Target amd64-unicode
Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "MUI2.nsh"
!include "nsDialogs.nsh"
!include "LogicLib.nsh"

!define NAME "Calvorin Kivoro"
!define EXE "calvorin-kivoro.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\CalvorinKivoro"
; The folders the program keeps the user's own things in (Roaming and Local
; application data): settings, the saved session and passwords, host keys,
; downloaded models.
!define USER_FOLDER "CalvorinKivoro"

Name "${NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${NAME}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
BrandingText "${NAME} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${NAME}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${NAME} installer"
VIAddVersionKey "CompanyName" "${NAME}"
VIAddVersionKey "LegalCopyright" "Copyright (C) ${NAME}"

!define MUI_ICON "${STAGE}\calvorin-kivoro.ico"
!define MUI_UNICON "${STAGE}\calvorin-kivoro.ico"
!define MUI_ABORTWARNING

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${STAGE}\licence.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Run ${NAME}"
!define MUI_FINISHPAGE_RUN_FUNCTION RunProgram
!insertmacro MUI_PAGE_FINISH

UninstPage custom un.OptionsPage un.OptionsLeave
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

Var RemoveUserData
Var RemoveUserDataBox

Function RunProgram
  ; The launcher, from the install folder (never current\, which an update
  ; renames), as the user who installed it.
  SetOutPath "$INSTDIR"
  Exec '"$INSTDIR\${EXE}"'
FunctionEnd

Section "Install"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "/oname=${EXE}" "${STAGE}\kivoro-launcher.exe"
  SetOutPath "$INSTDIR\current"
  ; An earlier copy's record of the update it applied would outrank this one.
  Delete "$INSTDIR\current\installed-release.json"
  File /r "${STAGE}\current\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ; The shortcut starts in the install folder, never in current\, which an
  ; update renames (Windows refuses to rename a process's working folder).
  SetOutPath "$INSTDIR"
  CreateDirectory "$SMPROGRAMS\${NAME}"
  CreateShortcut "$SMPROGRAMS\${NAME}\${NAME}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  ; The launcher's own icon (icon 0): it stays where it is across updates.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${EXE}",0'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ExecWait '"$INSTDIR\current\${EXE}" --after-install'
SectionEnd

Function un.OptionsPage
  !insertmacro MUI_HEADER_TEXT "Uninstall ${NAME}" "Remove ${NAME} from this computer."
  nsDialogs::Create 1018
  Pop $0
  ${If} $0 == error
    Abort
  ${EndIf}
  ${NSD_CreateLabel} 0 0 100% 36u "${NAME} will be removed from $INSTDIR.$\r$\n$\r$\nYour settings, saved passwords and downloaded models are kept unless you tick the box below."
  Pop $0
  ${NSD_CreateCheckbox} 0 48u 100% 12u "&Also remove my settings, saved passwords and downloaded models"
  Pop $RemoveUserDataBox
  ${NSD_SetState} $RemoveUserDataBox ${BST_UNCHECKED}
  GetDlgItem $0 $HWNDPARENT 1
  SendMessage $0 ${WM_SETTEXT} 0 "STR:&Uninstall"
  nsDialogs::Show
FunctionEnd

Function un.OptionsLeave
  ${NSD_GetState} $RemoveUserDataBox $RemoveUserData
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  ExecWait '"$INSTDIR\current\${EXE}" --before-uninstall'
  Delete "$SMPROGRAMS\${NAME}\${NAME}.lnk"
  RMDir "$SMPROGRAMS\${NAME}"
  RMDir /r "$INSTDIR\current"
  ; What the self-update leaves: downloads and a swap cut short.
  RMDir /r "$INSTDIR\packages"
  RMDir /r "$INSTDIR\current.new"
  RMDir /r "$INSTDIR\current.old"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\last-update.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The user's own things only when asked (never in a silent run).
  ${If} $RemoveUserData == ${BST_CHECKED}
    DetailPrint "removing the settings, saved passwords and downloaded models"
    RMDir /r "$APPDATA\${USER_FOLDER}"
    RMDir /r "$LOCALAPPDATA\${USER_FOLDER}"
  ${EndIf}
SectionEnd
