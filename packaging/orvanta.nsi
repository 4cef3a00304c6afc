; Orvanta Pro product installer (per machine, 64-bit).
;
; makensis -DVERSION=1.3.1 -DVERSION_CODE=131 -DSTAGE_DIR=/abs/stage
;          [-DOUT_FILE=/abs/OrvantaPro-Setup-v1.3.1.exe] [-DFILE_VERSION=1.3.1.0]
;          packaging/orvanta.nsi
;
; STAGE_DIR holds OrvantaPro.exe, updater.exe and core-engine.exe. Paths given
; on the command line must be absolute: makensis changes into this folder.
;
; The updater runs this file as "Setup.exe /S /D=<install dir>" after it has
; ended the running programs, so a silent run must need no answer from anyone
; and must simply overwrite what is there.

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
!tempfile VERSION_JSON
!appendfile "${VERSION_JSON}" '{"versionCode": ${VERSION_CODE}, "version": "${VERSION}"}'

; Waits up to 10 s until the file on the stack, if it exists, can be opened
; for writing. The updater ends the running programs just before it starts
; the installer, and an ended program can hold its image file a little longer.
Function WaitUntilWritable
  Exch $0
  Push $1
  Push $2
  StrCpy $2 0
  ${Do}
    ${IfNot} ${FileExists} "$0"
      ${Break}
    ${EndIf}
    ClearErrors
    FileOpen $1 "$0" a
    ${IfNot} ${Errors}
      FileClose $1
      ${Break}
    ${EndIf}
    IntOp $2 $2 + 1
    ${If} $2 >= 40
      ${Break}
    ${EndIf}
    Sleep 250
  ${Loop}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

!macro InstallProgram NAME
  Push "$INSTDIR\${NAME}"
  Call WaitUntilWritable
  File "${STAGE_DIR}\${NAME}"
!macroend

Function .onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  !insertmacro InstallProgram "OrvantaPro.exe"
  !insertmacro InstallProgram "updater.exe"
  !insertmacro InstallProgram "core-engine.exe"
  File "/oname=version.json" "${VERSION_JSON}"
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
