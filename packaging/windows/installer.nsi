; The Windows installer of Calvorin Kivoro (Debian's NSIS: makensis).
; Installs for the current user only, into the user's program folder: the
; launcher under the program's name, and current\ with the program, the GL
; loader DLL and the licences of the bundled libraries (and, for a copy that
; updates itself, update-settings.json and update-key.pem). Runs the program's
; after-install hook (it registers the link scheme), makes a Start-menu entry
; and an uninstaller that runs the before-uninstall hook first.
; scripts/build-windows-installer passes VERSION, STAGE (the files to install)
; and OUTFILE.
; A 64-bit installer, as the program is (Wine here has no 32-bit side).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!define NAME "Calvorin Kivoro"
!define EXE "calvorin-kivoro.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\CalvorinKivoro"

Name "${NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${NAME}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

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
  CreateShortcut "$SMPROGRAMS\${NAME}\${NAME}.lnk" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\current\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ExecWait '"$INSTDIR\current\${EXE}" --after-install'
SectionEnd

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
SectionEnd
