; A stand-in for a release installer, for the updater's tests. It accepts the
; same command line as the product installer ("/S /D=<dir>") and leaves
; evidence of how it was run instead of installing anything real.
;
; makensis -DOUT_FILE=/abs/test-setup-ok.exe [-DEXIT_CODE=0]
;          [-DVERSION_CODE=131 -DVERSION=1.3.1 [-DSEQUENCE=42]] [-DPAYLOAD=/abs/file]
;          tests/installer/test-installer.nsi
;
; What a run does, in this order:
;  1. appends to "$INSTDIR\installer-record.txt" the lines
;       cmdline=<the process command line, as the process received it>
;       instdir=<$INSTDIR as resolved from /D= or the default>
;       exe=<path of this installer>
;       beside=<name>   one line for each entry of the folder it runs from,
;                       itself included
;     and copies itself to "$INSTDIR\installer-that-ran.exe";
;  2. sleeps for the number of milliseconds in
;     "$INSTDIR\installer-sleep-ms.txt", if that file exists;
;  3. with VERSION_CODE: writes "$INSTDIR\version.json" in the release layout;
;     with PAYLOAD: copies that file into $INSTDIR under its own name;
;  4. appends "exit=<EXIT_CODE>" and exits with EXIT_CODE.
; Without /D= the folder is C:\ovtest\default-install. It never shows a
; window, even without /S, so that a start without parameters cannot hang.

Unicode true
Target amd64-unicode
SilentInstall silent
RequestExecutionLevel user
Name "Orvanta test setup"

!ifndef OUT_FILE
  !error "OUT_FILE must be defined"
!endif
!ifndef EXIT_CODE
  !define EXIT_CODE 0
!endif
OutFile "${OUT_FILE}"
InstallDir "C:\ovtest\default-install"

!ifdef VERSION_CODE
  !ifndef VERSION
    !error "VERSION must be defined with VERSION_CODE"
  !endif
  !tempfile VERSION_JSON
  !ifdef SEQUENCE
    !appendfile "${VERSION_JSON}" '{"versionCode": ${VERSION_CODE}, "version": "${VERSION}", "sequence": ${SEQUENCE}}'
  !else
    !appendfile "${VERSION_JSON}" '{"versionCode": ${VERSION_CODE}, "version": "${VERSION}"}'
  !endif
!endif

!define RECORD "$INSTDIR\installer-record.txt"

Function AppendRecord
  Exch $1
  Push $0
  FileOpen $0 "${RECORD}" a
  FileSeek $0 0 END
  FileWrite $0 "$1$\r$\n"
  FileClose $0
  Pop $0
  Pop $1
FunctionEnd

Section
  CreateDirectory "$INSTDIR"
  ; $CMDLINE ends before " /D=", so the raw line comes from the system.
  System::Call "kernel32::GetCommandLineW() t .r0"
  Push "cmdline=$0"
  Call AppendRecord
  Push "instdir=$INSTDIR"
  Call AppendRecord
  Push "exe=$EXEPATH"
  Call AppendRecord
  FindFirst $2 $3 "$EXEDIR\*"
  beside_loop:
    StrCmp $3 "" beside_done
    StrCmp $3 "." beside_next
    StrCmp $3 ".." beside_next
    Push "beside=$3"
    Call AppendRecord
  beside_next:
    FindNext $2 $3
    Goto beside_loop
  beside_done:
  FindClose $2
  CopyFiles /SILENT "$EXEPATH" "$INSTDIR\installer-that-ran.exe"

  IfFileExists "$INSTDIR\installer-sleep-ms.txt" 0 no_sleep
    FileOpen $0 "$INSTDIR\installer-sleep-ms.txt" r
    FileRead $0 $1
    FileClose $0
    IntOp $1 $1 + 0
    Sleep $1
  no_sleep:

  SetOutPath "$INSTDIR"
!ifdef VERSION_JSON
  File "/oname=version.json" "${VERSION_JSON}"
!endif
!ifdef PAYLOAD
  File "${PAYLOAD}"
!endif

  Push "exit=${EXIT_CODE}"
  Call AppendRecord
  SetErrorLevel ${EXIT_CODE}
SectionEnd

!ifdef VERSION_JSON
  !delfile "${VERSION_JSON}"
!endif
