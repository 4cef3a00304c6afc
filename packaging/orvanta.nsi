; Orvanta Pro product installer (per machine, 64-bit).
;
; makensis -DVERSION=1.3.1 -DVERSION_CODE=131 -DSTAGE_DIR=/abs/stage
;          [-DSEQUENCE=42] [-DOUT_FILE=/abs/OrvantaPro-Setup-v1.3.1.exe]
;          [-DFILE_VERSION=1.3.1.0]
;          packaging/orvanta.nsi
;
; STAGE_DIR holds OrvantaPro.exe, updater.exe and core-engine.exe. Paths given
; on the command line must be absolute: makensis changes into this folder.
;
; The updater runs this file as "Setup.exe /S /D=<install dir>" after it has
; ended the running programs, so a silent run must need no answer from anyone
; and must simply overwrite what is there.
;
; All or nothing: the install changes nothing until every file it writes can
; be replaced. A file that stays in use ends it with exit code 32 (the
; Windows code for a sharing violation) and the old installation untouched:
; its files, shortcuts, registration and version.json. version.json is
; written last, so a version.json that names this release means that
; everything before it is in place.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!ifndef VERSION | VERSION_CODE | STAGE_DIR
  !error "VERSION, VERSION_CODE and STAGE_DIR must be defined"
!endif
!if ${VERSION_CODE} < 1
  !error "VERSION_CODE must be a positive integer"
!endif
!ifndef OUT_FILE
  !define OUT_FILE "OrvantaPro-Setup-v${VERSION}.exe"
!endif
!ifndef ICON
  !define ICON "..\resources\app.ico"
!endif

!define PRODUCT "Orvanta Pro"
!define PUBLISHER "Brisklane"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\OrvantaPro"
!define SHORTCUT "${PRODUCT}.lnk"
!define EXIT_FILE_IN_USE 32
; How long the install waits for files in use: 40 rounds 250 ms apart, about
; 10 s, well inside the 60 s that the updater gives the installer.
!define LOCK_WAIT_ROUNDS 40
!define LOCK_WAIT_STEP_MS 250

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
; An interactive reinstall offers the folder of the existing installation;
; /D= still wins over it.
InstallDirRegKey HKLM "${UNINST_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
; A file that cannot be replaced fails the install (exit code 2) instead of
; being skipped; silently, a skip would leave the old program in place and
; still report success.
AllowSkipFiles off

!ifdef FILE_VERSION
  VIProductVersion "${FILE_VERSION}"
  VIFileVersion "${FILE_VERSION}"
  VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
  VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
  VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
  VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
  VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
  VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) 2026 ${PUBLISHER}"
!endif

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Both programs read version.json by plain substring search for
; "versionCode": followed by a blank and a bare number, and "version":
; followed by a blank and a quoted string; it is written once here, at build
; time, so that no install step can change its layout.
; SEQUENCE, the release manifest's sequence, is the updater's floor for
; later manifests: a replayed older manifest is refused.
!tempfile VERSION_JSON
!ifdef SEQUENCE
  !if ${SEQUENCE} < 1
    !error "SEQUENCE must be a positive integer"
  !endif
  !appendfile "${VERSION_JSON}" '{"versionCode": ${VERSION_CODE}, "version": "${VERSION}", "sequence": ${SEQUENCE}}'
!else
  !appendfile "${VERSION_JSON}" '{"versionCode": ${VERSION_CODE}, "version": "${VERSION}"}'
!endif

; Sets $R0 to FILE when $R0 is still "" and FILE exists but cannot be opened
; for writing now (a running program, another process's handle without
; write sharing, a folder of that name).
!macro NoteIfLocked FILE
  ${If} $R0 == ""
  ${AndIf} ${FileExists} "${FILE}"
    ClearErrors
    FileOpen $R1 "${FILE}" a
    ${If} ${Errors}
      StrCpy $R0 "${FILE}"
    ${Else}
      FileClose $R1
    ${EndIf}
  ${EndIf}
!macroend

; $R0: the first file that the install writes and that is locked now, or "".
Function FindLockedFile
  StrCpy $R0 ""
  !insertmacro NoteIfLocked "$INSTDIR\OrvantaPro.exe"
  !insertmacro NoteIfLocked "$INSTDIR\updater.exe"
  !insertmacro NoteIfLocked "$INSTDIR\core-engine.exe"
  !insertmacro NoteIfLocked "$INSTDIR\Uninstall.exe"
  !insertmacro NoteIfLocked "$SMPROGRAMS\${SHORTCUT}"
  !insertmacro NoteIfLocked "$DESKTOP\${SHORTCUT}"
  !insertmacro NoteIfLocked "$INSTDIR\version.json"
FunctionEnd

; Waits until no file that the install writes is locked, at most
; LOCK_WAIT_ROUNDS rounds. The updater ends the running programs just before
; it starts the installer, and an ended program can hold its image file a
; little longer. $R0: "" when every file can be replaced, else the file that
; stayed locked.
Function WaitUntilAllWritable
  StrCpy $R2 0
  ${Do}
    Call FindLockedFile
    ${If} $R0 == ""
      ${Break}
    ${EndIf}
    IntOp $R2 $R2 + 1
    ${If} $R2 >= ${LOCK_WAIT_ROUNDS}
      ${Break}
    ${EndIf}
    Sleep ${LOCK_WAIT_STEP_MS}
  ${Loop}
FunctionEnd

Function .onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Section "Install"
  ; Before anything is written, not even the install folder.
  Call WaitUntilAllWritable
  ${If} $R0 != ""
    DetailPrint "$R0 is in use and cannot be replaced; nothing was changed."
    SetErrorLevel ${EXIT_FILE_IN_USE}
    Abort
  ${EndIf}

  SetOutPath "$INSTDIR"
  File "${STAGE_DIR}\OrvantaPro.exe"
  File "${STAGE_DIR}\updater.exe"
  File "${STAGE_DIR}\core-engine.exe"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  ; The shortcuts take their working folder from $OUTDIR, the install folder.
  CreateShortcut "$SMPROGRAMS\${SHORTCUT}" "$INSTDIR\OrvantaPro.exe" "" "$INSTDIR\OrvantaPro.exe" 0
  CreateShortcut "$DESKTOP\${SHORTCUT}" "$INSTDIR\OrvantaPro.exe" "" "$INSTDIR\OrvantaPro.exe" 0

  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\OrvantaPro.exe,0"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" $0

  ; Last: the programs and the launcher read the installed release from it.
  File "/oname=version.json" "${VERSION_JSON}"
SectionEnd

!delfile "${VERSION_JSON}"

Function un.onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Section "Uninstall"
  ; A program that still runs keeps its file until the next restart instead
  ; of failing the whole uninstall.
  Delete /REBOOTOK "$INSTDIR\OrvantaPro.exe"
  Delete /REBOOTOK "$INSTDIR\updater.exe"
  Delete /REBOOTOK "$INSTDIR\core-engine.exe"
  Delete "$INSTDIR\version.json"
  Delete "$INSTDIR\Uninstall.exe"
  Delete "$SMPROGRAMS\${SHORTCUT}"
  Delete "$DESKTOP\${SHORTCUT}"
  DeleteRegKey HKLM "${UNINST_KEY}"
  ; Not /r: files the user put there stay, and so does the folder.
  RMDir "$INSTDIR"
SectionEnd
