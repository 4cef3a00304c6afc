; Orvanta Pro product installer (per machine, 64-bit).
;
; makensis -DVERSION=1.3.1 -DVERSION_CODE=131 -DSTAGE_DIR=/abs/stage
;          [-DSEQUENCE=42] [-DOUT_FILE=/abs/OrvantaPro-Setup-v1.3.1.exe]
;          [-DFILE_VERSION=1.3.1.0] [-DPATCH_DIR=/abs/patch]
;          packaging/orvanta.nsi
;
; With PATCH_DIR it builds the patch installer of the release instead
; ("OrvantaPro-Patch-v<base>-v<version>.exe"): packaging/make-patch.sh
; writes that folder, with patch.nsh (the base release, and for each program
; file how it is carried and its SHA-256 in the base and in this release) and
; a VPatch patch "<name>.pat" for each file that changed. The patch installer
; installs exactly what the full installer does, by the same staged swap;
; only the staged program files come from another source. Before it writes
; anything, each installed program file must be the base release's (or
; already this release's: a rerun, or the repair of a cut-off swap); it
; builds each "<name>.staged" from the installed file and its patch (a copy
; where the file did not change; a file new in this release is carried
; whole), and each staged file must then be this release's, byte for byte
; (SHA-256). Either check failing ends the run with exit code 1642 and
; nothing changed. The updater then falls back on the full installer.
;
; STAGE_DIR holds OrvantaPro.exe, updater.exe and core-engine.exe, and
; payload-sizes.nsh with their sizes (packaging/payload-sizes.cmake writes
; it). Paths given on the command line must be absolute: makensis changes
; into this folder.
;
; The updater runs this file as "Setup.exe /S /D=<install dir>" after it has
; ended the running programs, so a silent run must need no answer from anyone
; and must simply replace what is there.
;
; Staged, then swapped. The program files (OrvantaPro.exe, updater.exe,
; core-engine.exe, Uninstall.exe) and version.json are first written beside
; their targets as "<name>.staged", each flushed and checked against its size.
; A copy of this installer is written the same way into the folder "repair"
; (see below) and renamed into place. Only then does the install write
; "swap.journal" (the names it swaps, then a line "end"; written as
; "swap.journal.staged", flushed and renamed, so that it only ever appears
; whole), and swap each file, version.json last: "<name>.old" is made a hard
; link to "<name>" (a whole copy where the volume has no hard links), then one
; rename puts "<name>.staged" over "<name>". No step removes a name before its
; replacement is in place, so at every instant each program file is present
; and is a whole file of one of the two releases. Once the last rename is done
; the journal is removed, then the ".old" files; shortcuts and the uninstall
; entry follow. Files of two releases are mixed only while the journal
; exists, and the launcher refuses to start the app while it does.
;
; Repair without the network: every run first looks for swap.journal. A
; complete journal means a swap was cut off after every staged file had been
; checked, so the run finishes it (each listed "<name>.staged" still present
; is renamed over "<name>"), removes the journal and the ".old" files, and
; only then does its own install. A journal without its "end" line was cut
; off before the first rename and is dropped. Leftover ".staged", ".old" and
; ".copying" files are removed before anything is staged. A swap that fails
; within one run (a file taken between the check and its rename) is
; reversed: each swapped file gets its new copy back as "<name>.staged" (a
; link or a whole copy) and then "<name>.old" is renamed over it; if that
; fails too, the journal stays and the next run finishes the swap.
;
; The kept installer: every install leaves a copy of the installer that ran
; it as "<install dir>\repair\OrvantaPro-Setup.exe" (one copy; a later install
; replaces it), in a folder whose access list lets only administrators and
; the system write. It is in place before the journal is written, so a swap
; that was cut off always finds the installer of the release it was swapping
; in. The updater runs it, without the network, as
;     "<install dir>\repair\OrvantaPro-Setup.exe" /S /D=<install dir>
; and its repair step above completes the swap. A run of the kept copy
; itself does not copy itself again.
;
; All or nothing: nothing is changed until every file the install writes can
; be replaced, and a failure before the swap leaves the installed release as
; it was. Exit codes of a silent run:
;     0    installed
;     32   a file stays in use (the Windows code for a sharing violation):
;          nothing changed; also a rename of the swap that failed and was
;          reversed
;     112  the staged copies do not fit on the disk, or one could not be
;          written whole (the Windows code for a full disk): the staged
;          copies are removed, the installed release is untouched
;     183  silent, while an installation is registered whose folder still
;          exists, with /D= naming another folder (the Windows code for
;          "already exists"): nothing is written anywhere
;     1638 silent, over an installed release whose release sequence (in its
;          version.json) is above this installer's (the Windows code for
;          "another version of this product is already installed"): nothing
;          is written anywhere. That sequence is the machine's floor for
;          updates, in a folder only administrators write: no updater, and
;          no user, may lower it. An interactive install may go back, after
;          saying so; an installer without a release sequence (a
;          development build) is not compared
;     1642 a patch installer whose base release is not what is installed:
;          an installed program file is neither the base's nor this
;          release's, or a file built from its patch is not this release's
;          (the Windows code for "the program to be upgraded may be missing,
;          or the upgrade may update a different version"): nothing changed
;     2    any other failure (NSIS's own code)
; Folders are compared without regard to letter case and trailing
; separators. An interactive run shows the registered folder and lets the
; user choose; a registration whose folder no longer exists is ignored.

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
!ifdef PATCH_DIR
  !include "${PATCH_DIR}\patch.nsh"
  !ifndef PATCH_BASE_VERSION | PATCH_BASE_CODE
    !error "patch.nsh must define PATCH_BASE_VERSION and PATCH_BASE_CODE"
  !endif
!endif
!ifndef OUT_FILE
  !ifdef PATCH_DIR
    !define OUT_FILE "OrvantaPro-Patch-v${PATCH_BASE_VERSION}-v${VERSION}.exe"
  !else
    !define OUT_FILE "OrvantaPro-Setup-v${VERSION}.exe"
  !endif
!endif
!ifndef ICON
  !define ICON "..\resources\app.ico"
!endif

!define PRODUCT "Orvanta Pro"
!define PUBLISHER "Brisklane"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\OrvantaPro"
!define SHORTCUT "${PRODUCT}.lnk"
!define EXIT_FILE_IN_USE 32
!define EXIT_STAGING_FAILED 112
!define EXIT_OTHER_INSTALL_DIR 183
!define EXIT_OLDER_RELEASE 1638
!define EXIT_NOT_PATCH_BASE 1642
; How long the install waits for files in use: 40 rounds 250 ms apart, about
; 10 s, well inside the 60 s that the updater gives the installer.
!define LOCK_WAIT_ROUNDS 40
!define LOCK_WAIT_STEP_MS 250
; The launcher looks for this name: while it exists, the app is not started.
!define JOURNAL "swap.journal"
!define JOURNAL_END "end"
!define STAGED ".staged"
!define OLD ".old"
; A copy made where a hard link cannot be, before it is renamed to its name.
!define COPYING ".copying"
; The kept installer, below the install folder.
!define KEPT_DIR "repair"
!define KEPT_NAME "OrvantaPro-Setup.exe"
; Owner Administrators; protected (nothing inherited from the install folder):
; full control for the system and Administrators, read and run for users.
!define KEPT_DIR_SDDL "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)"
; OWNER | DACL | PROTECTED_DACL _SECURITY_INFORMATION; SE_FILE_OBJECT.
!define KEPT_DIR_SECINFO 0x80000005
!define SE_FILE_OBJECT 1
; MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH: the rename is on the
; disk when the call returns.
!define MOVE_FLAGS 9
; GENERIC_WRITE | DELETE, sharing everything: opens only when no other
; handle keeps writers out or the file from being renamed.
!define PROBE_ACCESS 0x40010000
!define PROBE_SHARE 7
; Room on the disk beyond the staged programs and version.json: the
; uninstaller (its size is only known when it is written) and the rounding
; of each file to the disk's clusters.
!define SPARE_BYTES 2097152

!include "${STAGE_DIR}\payload-sizes.nsh"
; Sizes are added up in makensis's and NSIS's 32-bit integers.
!if ${SIZE_ENGINE} > 1900000000
  !error "core-engine.exe must be smaller than 1.9 GB"
!endif
!define /math NEEDED_BYTES ${SIZE_LAUNCHER} + ${SIZE_UPDATER}
!define /redef /math NEEDED_BYTES ${NEEDED_BYTES} + ${SIZE_ENGINE}
!define /redef /math NEEDED_BYTES ${NEEDED_BYTES} + ${SPARE_BYTES}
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
; A staged file that cannot be written fails the install instead of being
; skipped; .onInstFailed then removes what was staged.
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
; It may have 18 digits: makensis carries it as text, never as a number.
!ifdef SEQUENCE
  !if "${SEQUENCE}" == "0"
    !error "SEQUENCE must be a positive integer"
  !endif
  !define VERSION_JSON_TEXT '{"versionCode": ${VERSION_CODE}, "version": "${VERSION}", "sequence": ${SEQUENCE}}'
!else
  !define VERSION_JSON_TEXT '{"versionCode": ${VERSION_CODE}, "version": "${VERSION}"}'
!endif
!tempfile VERSION_JSON
!appendfile "${VERSION_JSON}" '${VERSION_JSON_TEXT}'

; 1 while staged files are being written: a failure then is a failed
; staging write, and .onInstFailed cleans up after it.
Var Staging
; The first staged file that was not written whole, or "".
Var NotWhole
; Progress of this run's swap: how many files were renamed into place, and
; the file whose rename failed ("" while none has).
Var SwapCount
Var SwapFailed
; The kept installer's path, and "" when this run is that copy (nothing to
; keep then); the size of this installer's file in the latter's absence 0.
Var KeptSetup
Var SetupSize

; The files of a release in the order of the swap, version.json last: a
; version.json that names a release means its programs are in place.
; MACRO is expanded with the file's position (1 first) and name.
!macro ForEachReleaseFile MACRO
  !insertmacro ${MACRO} 1 "OrvantaPro.exe"
  !insertmacro ${MACRO} 2 "updater.exe"
  !insertmacro ${MACRO} 3 "core-engine.exe"
  !insertmacro ${MACRO} 4 "Uninstall.exe"
  !insertmacro ${MACRO} 5 "version.json"
!macroend
!macro ForEachReleaseFileBackwards MACRO
  !insertmacro ${MACRO} 5 "version.json"
  !insertmacro ${MACRO} 4 "Uninstall.exe"
  !insertmacro ${MACRO} 3 "core-engine.exe"
  !insertmacro ${MACRO} 2 "updater.exe"
  !insertmacro ${MACRO} 1 "OrvantaPro.exe"
!macroend

; Sets $R0 to FILE when $R0 is still "" and FILE exists but cannot be opened
; for writing and renaming now (a running program, another process's handle
; that keeps writers out or forbids renaming, a folder of that name).
!macro NoteIfLocked FILE
  ${If} $R0 == ""
  ${AndIf} ${FileExists} "${FILE}"
    StrCpy $R3 "${FILE}"
    System::Call 'kernel32::CreateFileW(w R3, i ${PROBE_ACCESS}, i ${PROBE_SHARE}, p 0, i 3, i 0, p 0) p .R1'
    ${If} $R1 == -1
      StrCpy $R0 "${FILE}"
    ${Else}
      System::Call 'kernel32::CloseHandle(p R1)'
    ${EndIf}
  ${EndIf}
!macroend
!macro NoteIfReleaseFileLocked INDEX NAME
  !insertmacro NoteIfLocked "$INSTDIR\${NAME}"
  !insertmacro NoteIfLocked "$INSTDIR\${NAME}${STAGED}"
  !insertmacro NoteIfLocked "$INSTDIR\${NAME}${OLD}"
  !insertmacro NoteIfLocked "$INSTDIR\${NAME}${STAGED}${COPYING}"
  !insertmacro NoteIfLocked "$INSTDIR\${NAME}${OLD}${COPYING}"
!macroend

; $R0: the first file that the install writes, renames or removes and that is
; locked now, or "".
Function FindLockedFile
  StrCpy $R0 ""
  !insertmacro ForEachReleaseFile NoteIfReleaseFileLocked
  !insertmacro NoteIfLocked "$INSTDIR\${JOURNAL}"
  !insertmacro NoteIfLocked "$INSTDIR\${JOURNAL}${STAGED}"
  ${If} $KeptSetup != ""
    !insertmacro NoteIfLocked "$KeptSetup"
    !insertmacro NoteIfLocked "$KeptSetup${STAGED}"
  ${EndIf}
  !insertmacro NoteIfLocked "$SMPROGRAMS\${SHORTCUT}"
  !insertmacro NoteIfLocked "$DESKTOP\${SHORTCUT}"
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

; The functions below report failure with the error flag. Testing the flag
; (IfErrors, ${Errors}) clears it, so a branch that tests it and returns
; sets it again for the caller.

; Renames $R8 to $R9, replacing $R9. Error flag when it failed.
Function MoveReplacing
  System::Call 'kernel32::MoveFileExW(w R8, w R9, i ${MOVE_FLAGS}) i .R7'
  ClearErrors
  ${If} $R7 = 0
    SetErrors
  ${EndIf}
FunctionEnd

; Flushes the file $R0 to the disk. Error flag when it could not be opened
; or flushed.
Function FlushFile
  ; GENERIC_WRITE, shared for reading, OPEN_EXISTING.
  System::Call 'kernel32::CreateFileW(w R0, i 0x40000000, i 1, p 0, i 3, i 0, p 0) p .R1'
  ClearErrors
  ${If} $R1 == -1
    SetErrors
    Return
  ${EndIf}
  System::Call 'kernel32::FlushFileBuffers(p R1) i .R2'
  System::Call 'kernel32::CloseHandle(p R1)'
  ClearErrors
  ${If} $R2 = 0
    SetErrors
  ${EndIf}
FunctionEnd

; Gives the file $R8 the second name $R9 (which must not exist): a hard link,
; or where the volume has none, a copy made as "$R9${COPYING}", flushed and
; renamed, so that $R9 only ever appears whole. Error flag when neither
; worked. $R8 and $R9 are kept.
Function LinkOrCopy
  System::Call 'kernel32::CreateHardLinkW(w R9, w R8, p 0) i .R7'
  ClearErrors
  ${If} $R7 <> 0
    Return
  ${EndIf}
  StrCpy $R0 "$R9${COPYING}"
  System::Call 'kernel32::CopyFileW(w R8, w R0, i 0) i .R7'
  ${If} $R7 = 0
    Delete $R0
    SetErrors
    Return
  ${EndIf}
  Call FlushFile
  ${If} ${Errors}
    Delete $R0
    SetErrors
    Return
  ${EndIf}
  Push $R8
  StrCpy $R8 $R0
  Call MoveReplacing
  Pop $R8
  ${If} ${Errors}
    Delete $R0
    SetErrors
  ${EndIf}
FunctionEnd

; $R0 without trailing "\" or "/".
Function TrimSeparators
  ${Do}
    StrCpy $R1 $R0 1 -1
    ${If} $R1 == "\"
    ${OrIf} $R1 == "/"
      StrCpy $R0 $R0 -1
    ${Else}
      ${Break}
    ${EndIf}
  ${Loop}
FunctionEnd

; Error flag unless $R0 is a bare file name (no folder, no drive), as every
; name in a journal that this installer wrote is.
Function CheckBareName
  ClearErrors
  ${If} $R0 == ""
    SetErrors
    Return
  ${EndIf}
  StrCpy $R2 0
  ${Do}
    StrCpy $R1 $R0 1 $R2
    ${If} $R1 == ""
      ${Break}
    ${EndIf}
    ${If} $R1 == "\"
    ${OrIf} $R1 == "/"
    ${OrIf} $R1 == ":"
      SetErrors
      ${Break}
    ${EndIf}
    IntOp $R2 $R2 + 1
  ${Loop}
  ${If} $R0 == "."
  ${OrIf} $R0 == ".."
    SetErrors
  ${EndIf}
FunctionEnd

; Reads the next line of the journal open as $R5 into $R0, without its line
; end. Error flag at the end of the file.
Function ReadJournalLine
  ClearErrors
  FileRead $R5 $R0
  ${If} ${Errors}
    SetErrors
    Return
  ${EndIf}
  ${Do}
    StrCpy $R1 $R0 1 -1
    ${If} $R1 == "$\r"
    ${OrIf} $R1 == "$\n"
      StrCpy $R0 $R0 -1
    ${Else}
      ${Break}
    ${EndIf}
  ${Loop}
FunctionEnd

; $R6: 1 when the journal ends with its "end" line, that is, it was written
; whole before the swap began; else 0.
Function JournalIsWhole
  StrCpy $R6 0
  ClearErrors
  FileOpen $R5 "$INSTDIR\${JOURNAL}" r
  ${If} ${Errors}
    Return
  ${EndIf}
  ${Do}
    Call ReadJournalLine
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    ${If} $R0 == "${JOURNAL_END}"
      StrCpy $R6 1
      ${Break}
    ${EndIf}
  ${Loop}
  FileClose $R5
FunctionEnd

; Completes the swap of the file named $R0: its staged copy, if still there,
; replaces it in one rename, so that the name never goes missing. Error flag
; when the rename failed.
Function RollForward
  ClearErrors
  ${IfNot} ${FileExists} "$INSTDIR\$R0${STAGED}"
    Return
  ${EndIf}
  StrCpy $R8 "$INSTDIR\$R0${STAGED}"
  StrCpy $R9 "$INSTDIR\$R0"
  Call MoveReplacing
FunctionEnd

; An earlier run that was cut off in its swap left the journal: finish that
; swap from its staged files, which were all checked before the journal was
; written, so that this run starts from one whole release. Error flag when a
; rename failed; the journal then stays for the next run.
Function RepairInterruptedSwap
  ClearErrors
  ${IfNot} ${FileExists} "$INSTDIR\${JOURNAL}"
    Return
  ${EndIf}
  Call JournalIsWhole
  ${If} $R6 = 1
    FileOpen $R5 "$INSTDIR\${JOURNAL}" r
    StrCpy $R4 ""
    ${Do}
      Call ReadJournalLine
      ${If} ${Errors}
      ${OrIf} $R0 == "${JOURNAL_END}"
        ${Break}
      ${EndIf}
      StrCpy $R1 $R0 1
      ${If} $R1 == "#"
        ${Continue}
      ${EndIf}
      Call CheckBareName
      ${If} ${Errors}
        ${Continue}
      ${EndIf}
      Call RollForward
      ${If} ${Errors}
        DetailPrint "$INSTDIR\$R0 could not be replaced; the interrupted update stays as it is."
        StrCpy $R4 "failed"
        ${Break}
      ${EndIf}
    ${Loop}
    FileClose $R5
    ${If} $R4 != ""
      SetErrors
      Return
    ${EndIf}
  ${EndIf}
  ; Whole (and now finished) or cut off before its first rename: either way
  ; no file is in between any more. The ".old" files go with the leftovers.
  Delete "$INSTDIR\${JOURNAL}"
  ClearErrors
FunctionEnd

!macro RemoveStagedFile INDEX NAME
  Delete "$INSTDIR\${NAME}${STAGED}"
  Delete "$INSTDIR\${NAME}${STAGED}${COPYING}"
!macroend
!macro RemoveOldFile INDEX NAME
  Delete "$INSTDIR\${NAME}${OLD}"
  Delete "$INSTDIR\${NAME}${OLD}${COPYING}"
!macroend
Function RemoveStaged
  !insertmacro ForEachReleaseFile RemoveStagedFile
  Delete "$INSTDIR\${JOURNAL}${STAGED}"
  ${If} $KeptSetup != ""
    Delete "$KeptSetup${STAGED}"
  ${EndIf}
FunctionEnd
Function RemoveOld
  !insertmacro ForEachReleaseFile RemoveOldFile
FunctionEnd

; Error flag when the disk holding the install folder has less room than
; the staged copies need. The nearest folder that exists stands for it; when
; the disk's room cannot be read, the writes themselves are the check.
Function CheckFreeSpace
  StrCpy $R0 "$INSTDIR"
  ${DoUntil} ${FileExists} "$R0\*.*"
    ${GetParent} "$R0" $R0
    ${If} $R0 == ""
      ClearErrors
      Return
    ${EndIf}
  ${Loop}
  System::Call 'kernel32::GetDiskFreeSpaceExW(w R0, *l .R1, p 0, p 0) i .R2'
  ClearErrors
  ${If} $R2 = 0
    Return
  ${EndIf}
  StrLen $R3 '${VERSION_JSON_TEXT}'
  IntOp $R4 ${NEEDED_BYTES} + $R3
  IntOp $R4 $R4 + $SetupSize
  System::Int64Op $R1 < $R4
  Pop $R5
  ${If} $R5 = 1
    DetailPrint "$R0 has $R1 bytes free; the update needs $R4."
    SetErrors
  ${EndIf}
FunctionEnd

; Sets $NotWhole to the staged file $R0 (when $NotWhole is still "") unless
; it is on the disk whole: flushed, and $R5 bytes long ($R5 "": any length
; but 0).
Function CheckWrittenWhole
  ${If} $NotWhole != ""
    Return
  ${EndIf}
  StrCpy $R3 "?"
  ; GENERIC_READ | GENERIC_WRITE, shared for reading, OPEN_EXISTING.
  System::Call 'kernel32::CreateFileW(w R0, i 0xC0000000, i 1, p 0, i 3, i 0, p 0) p .R1'
  ${If} $R1 == -1
    StrCpy $NotWhole $R0
  ${Else}
    System::Call 'kernel32::FlushFileBuffers(p R1) i .R2'
    System::Call 'kernel32::GetFileSizeEx(p R1, *l .R3) i .R4'
    System::Call 'kernel32::CloseHandle(p R1)'
    ${If} $R2 = 0
    ${OrIf} $R4 = 0
      StrCpy $NotWhole $R0
    ${ElseIf} $R5 == ""
      ${If} $R3 == 0
        StrCpy $NotWhole $R0
      ${EndIf}
    ${ElseIf} $R3 != $R5
      StrCpy $NotWhole $R0
    ${EndIf}
  ${EndIf}
  ${If} $NotWhole != ""
    DetailPrint "$R0 was not written whole ($R3 bytes, expected $R5)."
  ${EndIf}
FunctionEnd

!macro CheckStaged NAME SIZE
  StrCpy $R0 "$INSTDIR\${NAME}${STAGED}"
  StrCpy $R5 "${SIZE}"
  Call CheckWrittenWhole
!macroend

; Writes the journal: what the swap renames, in its order, and "end" once
; the list is whole. It is written under a staged name and renamed, so that
; "swap.journal" only ever appears whole (the launcher reads its presence as
; a cut-off swap), and it is on the disk before the first rename. Error flag
; when it could not be written.
!macro JournalLine INDEX NAME
  FileWrite $R1 "${NAME}$\r$\n"
!macroend
Function WriteJournal
  ClearErrors
  FileOpen $R1 "$INSTDIR\${JOURNAL}${STAGED}" w
  ${If} ${Errors}
    SetErrors
    Return
  ${EndIf}
  FileWrite $R1 "# ${PRODUCT} ${VERSION}: each <name>${STAGED} replaces <name>; <name>${OLD} is a second name of the file it replaces$\r$\n"
  !insertmacro ForEachReleaseFile JournalLine
  FileWrite $R1 "${JOURNAL_END}$\r$\n"
  ${If} ${Errors}
    StrCpy $R2 0
  ${Else}
    System::Call 'kernel32::FlushFileBuffers(p R1) i .R2'
  ${EndIf}
  FileClose $R1
  ClearErrors
  ${If} $R2 = 0
    SetErrors
    Return
  ${EndIf}
  StrCpy $R8 "$INSTDIR\${JOURNAL}${STAGED}"
  StrCpy $R9 "$INSTDIR\${JOURNAL}"
  Call MoveReplacing
FunctionEnd

; Puts the staged copy of $R0 in place. The file it replaces (if any) first
; gets the second name "<name>.old", for an undo; then one rename replaces
; "<name>", which is therefore never missing. Error flag when a step failed;
; "<name>" is then as before.
Function SwapOne
  StrCpy $R8 "$INSTDIR\$R0"
  StrCpy $R9 "$INSTDIR\$R0${OLD}"
  ClearErrors
  ${If} ${FileExists} $R8
    Call LinkOrCopy
    ${If} ${Errors}
      SetErrors
      Return
    ${EndIf}
  ${EndIf}
  StrCpy $R9 $R8
  StrCpy $R8 "$R9${STAGED}"
  Call MoveReplacing
FunctionEnd

; Undoes SwapOne for $R0, with the same care: the new file first gets its
; staged name back as a second name (so that a cut-off undo can still be
; rolled forward), then the older one is renamed over it. Error flag when a
; step failed.
Function UnswapOne
  StrCpy $R8 "$INSTDIR\$R0"
  StrCpy $R9 "$INSTDIR\$R0${STAGED}"
  Call LinkOrCopy
  ${If} ${Errors}
    SetErrors
    Return
  ${EndIf}
  ${If} ${FileExists} "$R8${OLD}"
    StrCpy $R9 $R8
    StrCpy $R8 "$R9${OLD}"
    Call MoveReplacing
  ${Else}
    ; There was none before this install.
    ClearErrors
    Delete $R8
  ${EndIf}
FunctionEnd

; Sets $KeptSetup to the kept installer's path, or "" when this run is the
; kept copy, and $SetupSize to the size of what is to be kept.
Function FindKeptSetup
  StrCpy $R0 $INSTDIR
  Call TrimSeparators
  StrCpy $KeptSetup "$R0\${KEPT_DIR}\${KEPT_NAME}"
  StrCpy $SetupSize 0
  ; StrCmp, behind ==, ignores letter case.
  ${If} $EXEPATH == $KeptSetup
    StrCpy $KeptSetup ""
    Return
  ${EndIf}
  ClearErrors
  FileOpen $R1 "$EXEPATH" r
  ${IfNot} ${Errors}
    FileSeek $R1 0 END $SetupSize
    FileClose $R1
  ${EndIf}
  ClearErrors
FunctionEnd

; Writes the kept installer's staged copy: the folder made and given its
; access list (only administrators and the system write), then this
; installer copied, flushed and checked against its size. Sets $NotWhole
; when the copy is not whole.
Function StageKeptSetup
  ${If} $KeptSetup == ""
    Return
  ${EndIf}
  ${GetParent} "$KeptSetup" $R9
  CreateDirectory $R9
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "${KEPT_DIR_SDDL}", i 1, *p .R1, p 0) i .R2'
  ${If} $R2 <> 0
    System::Call 'advapi32::GetSecurityDescriptorDacl(p R1, *i .R3, *p .R4, *i .R5) i .R2'
    System::Call 'advapi32::GetSecurityDescriptorOwner(p R1, *p .R6, *i .R5) i .R7'
    ${If} $R2 <> 0
    ${AndIf} $R7 <> 0
      System::Call 'advapi32::SetNamedSecurityInfoW(w R9, i ${SE_FILE_OBJECT}, i ${KEPT_DIR_SECINFO}, p R6, p 0, p R4, p 0) i .R2'
      ; A volume without access lists (FAT) protects nothing in the install
      ; folder either; the copy is still worth keeping there.
      ${If} $R2 <> 0
        DetailPrint "$R9: its access list could not be set (error $R2)."
      ${EndIf}
    ${EndIf}
    System::Call 'kernel32::LocalFree(p R1)'
  ${EndIf}
  StrCpy $R0 "$KeptSetup${STAGED}"
  System::Call 'kernel32::CopyFileW(w "$EXEPATH", w R0, i 0) i .R7'
  ${If} $R7 = 0
    StrCpy $NotWhole $R0
    Return
  ${EndIf}
  StrCpy $R5 $SetupSize
  Call CheckWrittenWhole
FunctionEnd

!macro SwapStep INDEX NAME
  ${If} $SwapFailed == ""
    StrCpy $R0 "${NAME}"
    Call SwapOne
    ${If} ${Errors}
      StrCpy $SwapFailed "${NAME}"
    ${Else}
      StrCpy $SwapCount ${INDEX}
    ${EndIf}
  ${EndIf}
!macroend
; $R6 is "" while every undo worked.
!macro UnswapStep INDEX NAME
  ${If} $SwapCount >= ${INDEX}
  ${AndIf} $R6 == ""
    StrCpy $R0 "${NAME}"
    Call UnswapOne
    ${If} ${Errors}
      StrCpy $R6 "${NAME}"
    ${EndIf}
  ${EndIf}
!macroend

Function .onInit
  SetShellVarContext all
  SetRegView 64
  StrCpy $Staging 0
  ; The updater passes the folder it was told about. Silently, only the
  ; folder of the registered installation may be updated: a process without
  ; administrator rights that names another folder must not get the release
  ; installed and registered for the whole machine where it chose. Nothing
  ; is written before this check. It holds while the registered folder
  ; exists, whatever it still holds: a swap cut off at the wrong moment, or
  ; a deleted launcher, must not open it.
  ${If} ${Silent}
    ReadRegStr $R0 HKLM "${UNINST_KEY}" "InstallLocation"
    Call TrimSeparators
    ${If} $R0 != ""
    ${AndIf} ${FileExists} "$R0\*.*"
      StrCpy $R3 $R0
      StrCpy $R0 $INSTDIR
      Call TrimSeparators
      ; StrCmp, behind ==, ignores letter case.
      ${If} $R0 != $R3
        SetErrorLevel ${EXIT_OTHER_INSTALL_DIR}
        Abort
      ${EndIf}
    ${EndIf}
  ${EndIf}
  Call CheckReleaseSequence
  ${If} $R0 == "refuse"
    SetErrorLevel ${EXIT_OLDER_RELEASE}
    Abort
  ${EndIf}
FunctionEnd

!ifdef SEQUENCE
; The release sequence in "$INSTDIR\version.json" into $R1: the digits after
; "sequence": and its blanks, "" when there are none.
Function ReadInstalledSequence
  StrCpy $R1 ""
  ClearErrors
  FileOpen $R2 "$INSTDIR\version.json" r
  IfErrors done
  FileRead $R2 $R3 1024
  FileClose $R2
  StrLen $R4 $R3
  StrCpy $R5 0
  find:
    IntCmp $R5 $R4 done 0 done
    StrCpy $R6 $R3 11 $R5
    StrCmpS $R6 '"sequence":' found
    IntOp $R5 $R5 + 1
    Goto find
  found:
    IntOp $R5 $R5 + 11
  blanks:
    StrCpy $R6 $R3 1 $R5
    StrCmpS $R6 " " 0 digits
    IntOp $R5 $R5 + 1
    Goto blanks
  digits:
    StrCpy $R6 $R3 1 $R5
    StrCmpS $R6 "" done
    StrCpy $R7 0
  which:
    StrCpy $R8 "0123456789" 1 $R7
    StrCmpS $R8 $R6 digit
    IntOp $R7 $R7 + 1
    IntCmp $R7 10 done which done
  digit:
    StrCpy $R1 "$R1$R6"
    IntOp $R5 $R5 + 1
    Goto digits
  done:
FunctionEnd
!endif

; $R0 becomes "refuse" when this release's sequence is below the installed
; one and the install is silent, or the user declines to go back. The
; sequences may have 18 digits, beyond NSIS's 32-bit integers: they are
; compared as strings of digits without leading zeros, the longer the
; larger, and at equal length digit by digit.
Function CheckReleaseSequence
  StrCpy $R0 ""
!ifdef SEQUENCE
  Call ReadInstalledSequence
  StrCmp $R1 "" keep
  StrLen $R2 $R1
  StrLen $R3 "${SEQUENCE}"
  IntCmp $R2 $R3 same keep older
  same:
    StrCpy $R4 0
  next:
    IntCmp $R4 $R2 keep 0 keep
    StrCpy $R5 $R1 1 $R4
    StrCpy $R6 "${SEQUENCE}" 1 $R4
    IntCmp $R5 $R6 0 keep older
    IntOp $R4 $R4 + 1
    Goto next
  older:
    ${If} ${Silent}
      StrCpy $R0 "refuse"
    ${Else}
      MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION "${PRODUCT} ${VERSION} (release sequence ${SEQUENCE}) is older than the release installed in $INSTDIR (release sequence $R1).$\n$\nGo back to ${PRODUCT} ${VERSION}? Updates will again start from this older release." IDOK keep
      StrCpy $R0 "refuse"
    ${EndIf}
  keep:
!endif
FunctionEnd

; A staged file could not be written: drop what was staged; the installed
; release was not touched.
Function .onInstFailed
  ${If} $Staging = 1
    Call RemoveStaged
    SetErrorLevel ${EXIT_STAGING_FAILED}
  ${EndIf}
FunctionEnd

;
; The installation id: 128 random bits as 32 hex digits, drawn at the first
; install and kept by every later one, so that an installation keeps its
; place in each release's rollout. Both programs derive the installation's
; bucket for a release from it. Written as "<name>.staged" and renamed, so
; that a cut never leaves half an id (a missing one counts as in; a
; malformed one too, but it would stay). RtlGenRandom (SystemFunction036)
; is the system's own random source; without it no id is written.
!define INSTALLATION_ID "installation.id"
Function WriteInstallationId
  IfFileExists "$INSTDIR\${INSTALLATION_ID}" 0 +2
    Return
  System::Call '*(i 0, i 0, i 0, i 0) p .R1'
  System::Call 'advapi32::SystemFunction036(p R1, i 16) i .R2'
  ${If} $R2 = 0
    System::Free $R1
    Return
  ${EndIf}
  System::Call '*$R1(i .R3, i .R4, i .R5, i .R6)'
  System::Free $R1
  IntFmt $R3 "%08x" $R3
  IntFmt $R4 "%08x" $R4
  IntFmt $R5 "%08x" $R5
  IntFmt $R6 "%08x" $R6
  ClearErrors
  FileOpen $R1 "$INSTDIR\${INSTALLATION_ID}${STAGED}" w
  ${If} ${Errors}
    Return
  ${EndIf}
  FileWrite $R1 "$R3$R4$R5$R6$\r$\n"
  System::Call 'kernel32::FlushFileBuffers(p R1) i .R2'
  FileClose $R1
  StrCpy $R8 "$INSTDIR\${INSTALLATION_ID}${STAGED}"
  StrCpy $R9 "$INSTDIR\${INSTALLATION_ID}"
  Call MoveReplacing
  Delete "$INSTDIR\${INSTALLATION_ID}${STAGED}"
FunctionEnd

!ifdef PATCH_DIR
;
; The patch installer's own steps. patch.nsh lists the program files as
;     !insertmacro MACRO INDEX NAME HOW BASE_SHA256 TARGET_SHA256
; HOW: "patch" (PATCH_DIR holds NAME.pat, a VPatch patch from the base's
; file to this release's), "same" (unchanged since the base) or "whole" (new
; in this release, carried whole; no base hash).

; The first program file that is not what the patch needs, or "". A
; register, not a Var: each Var grows the installer's header, which the
; uninstaller copies, and Uninstall.exe must be the full installer's byte for
; byte.
!define PatchMismatch $1

; Hashing reads the file in pieces of this size.
!define HASH_CHUNK 1048576
; BCRYPT_SHA256_ALGORITHM's digest length.
!define SHA256_BYTES 32

; $R1 becomes the SHA-256 of the file $R0 in lowercase hex, or "" when it
; cannot be read whole. Uses $3 to $9 only.
Function FileSha256
  StrCpy $R1 ""
  ; GENERIC_READ, shared for reading, OPEN_EXISTING.
  System::Call 'kernel32::CreateFileW(w R0, i 0x80000000, i 1, p 0, i 3, i 0, p 0) p .r3'
  ${If} $3 == -1
    Return
  ${EndIf}
  ; Handles and the buffer are compared as text: "0" is none.
  StrCpy $4 0
  StrCpy $6 0
  StrCpy $7 0
  System::Call 'bcrypt::BCryptOpenAlgorithmProvider(*p .r4, w "SHA256", p 0, i 0) i .r5'
  ${If} $5 <> 0
    StrCpy $4 0
    Goto done
  ${EndIf}
  System::Call 'bcrypt::BCryptCreateHash(p r4, *p .r6, p 0, i 0, p 0, i 0, i 0) i .r5'
  ${If} $5 <> 0
    StrCpy $6 0
    Goto done
  ${EndIf}
  System::Alloc ${HASH_CHUNK}
  Pop $7
  ${If} $7 == 0
    Goto done
  ${EndIf}
  ${Do}
    System::Call 'kernel32::ReadFile(p r3, p r7, i ${HASH_CHUNK}, *i .r8, p 0) i .r5'
    ${If} $5 = 0
      Goto done
    ${EndIf}
    ${If} $8 = 0
      ${Break}
    ${EndIf}
    System::Call 'bcrypt::BCryptHashData(p r6, p r7, i r8, i 0) i .r5'
    ${If} $5 <> 0
      Goto done
    ${EndIf}
  ${Loop}
  System::Call 'bcrypt::BCryptFinishHash(p r6, p r7, i ${SHA256_BYTES}, i 0) i .r5'
  ${If} $5 <> 0
    Goto done
  ${EndIf}
  StrCpy $9 0
  ${Do}
    IntPtrOp $8 $7 + $9
    System::Call '*$8(&i1 .r5)'
    IntOp $5 $5 & 0xff
    IntFmt $5 "%02x" $5
    StrCpy $R1 "$R1$5"
    IntOp $9 $9 + 1
  ${LoopUntil} $9 >= ${SHA256_BYTES}
  done:
  ${If} $7 != 0
    System::Free $7
  ${EndIf}
  ${If} $6 != 0
    System::Call 'bcrypt::BCryptDestroyHash(p r6)'
  ${EndIf}
  ${If} $4 != 0
    System::Call 'bcrypt::BCryptCloseAlgorithmProvider(p r4, i 0)'
  ${EndIf}
  System::Call 'kernel32::CloseHandle(p r3)'
  StrLen $5 $R1
  ${If} $5 <> 64
    StrCpy $R1 ""
  ${EndIf}
FunctionEnd

!macro CheckPatchBaseFile INDEX NAME HOW BASE TARGET
  !if "${HOW}" != "whole"
    ${If} ${PatchMismatch} == ""
      StrCpy $R0 "$INSTDIR\${NAME}"
      Call FileSha256
      ; StrCmp, behind ==, ignores letter case; an unread file ("") is
      ; neither.
      ${If} $R1 != "${BASE}"
      ${AndIf} $R1 != "${TARGET}"
        StrCpy ${PatchMismatch} "${NAME}"
      ${EndIf}
    ${EndIf}
  !endif
!macroend
; Sets ${PatchMismatch} to the first installed program file that is neither
; the base release's nor this release's. Reads only.
Function CheckPatchBase
  StrCpy ${PatchMismatch} ""
  !insertmacro ForEachPatchedFile CheckPatchBaseFile
FunctionEnd

; Copies the installed file $R8 to $R9. $NotWhole when it failed.
Function CopyInstalled
  System::Call 'kernel32::CopyFileW(w R8, w R9, i 0) i .R7'
  ${If} $R7 = 0
  ${AndIf} $NotWhole == ""
    StrCpy $NotWhole $R9
  ${EndIf}
FunctionEnd

; Writes "<name>.staged" of one program file and checks that it is this
; release's file: a result with another hash (a patch that did not apply)
; sets ${PatchMismatch}; a write that failed, $NotWhole.
!macro StagePatchedFile INDEX NAME HOW BASE TARGET
  ${If} ${PatchMismatch} == ""
  ${AndIf} $NotWhole == ""
    !if "${HOW}" == "whole"
      File "/oname=${NAME}${STAGED}" "${STAGE_DIR}\${NAME}"
    !else
      StrCpy $R8 "$INSTDIR\${NAME}"
      StrCpy $R9 "$INSTDIR\${NAME}${STAGED}"
      !if "${HOW}" == "patch"
        File "/oname=$PLUGINSDIR\${NAME}.pat" "${PATCH_DIR}\${NAME}.pat"
        vpatch::vpatchfile "$PLUGINSDIR\${NAME}.pat" "$R8" "$R9"
        Pop $R2
        Delete "$PLUGINSDIR\${NAME}.pat"
        DetailPrint "${NAME}: $R2"
        ; A file that is already this release's has no patch from it: a
        ; copy then, and the check below says whether it was.
        ${IfNot} ${FileExists} "$R9"
          Call CopyInstalled
        ${EndIf}
      !else
        Call CopyInstalled
      !endif
    !endif
    ${If} $NotWhole == ""
      StrCpy $R0 "$INSTDIR\${NAME}${STAGED}"
      Call FileSha256
      ${If} $R1 != "${TARGET}"
        StrCpy ${PatchMismatch} "${NAME}${STAGED}"
      ${EndIf}
    ${EndIf}
  ${EndIf}
!macroend
!endif

Section "Install"
  Call FindKeptSetup
  ; Before anything is written, not even the install folder.
  Call WaitUntilAllWritable
  ${If} $R0 != ""
    DetailPrint "$R0 is in use and cannot be replaced; nothing was changed."
    SetErrorLevel ${EXIT_FILE_IN_USE}
    Abort
  ${EndIf}

  Call RepairInterruptedSwap
  ${If} ${Errors}
    SetErrorLevel ${EXIT_FILE_IN_USE}
    Abort
  ${EndIf}
  Call RemoveStaged
  Call RemoveOld

!ifdef PATCH_DIR
  ; Nothing is written before every installed program file is known to be
  ; one that the patch turns into this release's.
  Call CheckPatchBase
  ${If} ${PatchMismatch} != ""
    DetailPrint "$INSTDIR\${PatchMismatch} is not the file of ${PRODUCT} ${PATCH_BASE_VERSION} that this update patches; nothing was changed."
    SetErrorLevel ${EXIT_NOT_PATCH_BASE}
    Abort
  ${EndIf}
!endif

  Call CheckFreeSpace
  ${If} ${Errors}
    SetErrorLevel ${EXIT_STAGING_FAILED}
    Abort
  ${EndIf}

  ; Staged beside the targets, on the same disk, so that each swap step is a
  ; rename. A failed write ends the install through .onInstFailed.
  StrCpy $Staging 1
  SetOutPath "$INSTDIR"
!ifdef PATCH_DIR
  StrCpy $NotWhole ""
  StrCpy ${PatchMismatch} ""
  InitPluginsDir
  !insertmacro ForEachPatchedFile StagePatchedFile
  ${If} ${PatchMismatch} != ""
    DetailPrint "$INSTDIR\${PatchMismatch} is not the file of ${PRODUCT} ${VERSION}; nothing was changed."
    StrCpy $Staging 0
    Call RemoveStaged
    SetErrorLevel ${EXIT_NOT_PATCH_BASE}
    Abort
  ${EndIf}
  ${If} $NotWhole != ""
    Abort
  ${EndIf}
!else
  File "/oname=OrvantaPro.exe${STAGED}" "${STAGE_DIR}\OrvantaPro.exe"
  File "/oname=updater.exe${STAGED}" "${STAGE_DIR}\updater.exe"
  File "/oname=core-engine.exe${STAGED}" "${STAGE_DIR}\core-engine.exe"
!endif
  File "/oname=version.json${STAGED}" "${VERSION_JSON}"
  StrCpy $NotWhole ""
  ClearErrors
  WriteUninstaller "$INSTDIR\Uninstall.exe${STAGED}"
  ${If} ${Errors}
    StrCpy $NotWhole "$INSTDIR\Uninstall.exe${STAGED}"
  ${EndIf}
  !insertmacro CheckStaged "OrvantaPro.exe" ${SIZE_LAUNCHER}
  !insertmacro CheckStaged "updater.exe" ${SIZE_UPDATER}
  !insertmacro CheckStaged "core-engine.exe" ${SIZE_ENGINE}
  !insertmacro CheckStaged "Uninstall.exe" ""
  StrLen $R6 '${VERSION_JSON_TEXT}'
  !insertmacro CheckStaged "version.json" $R6
  ${If} $NotWhole != ""
    Abort
  ${EndIf}
  Call StageKeptSetup
  ${If} $NotWhole != ""
    Abort
  ${EndIf}
  StrCpy $Staging 0
  ; The kept installer is in place before the journal: whoever finds the
  ; journal also finds the installer of the release it swaps in.
  ${If} $KeptSetup != ""
    StrCpy $R8 "$KeptSetup${STAGED}"
    StrCpy $R9 "$KeptSetup"
    Call MoveReplacing
    ${If} ${Errors}
      DetailPrint "$KeptSetup is in use and cannot be replaced; nothing was changed."
      Call RemoveStaged
      SetErrorLevel ${EXIT_FILE_IN_USE}
      Abort
    ${EndIf}
  ${EndIf}
  StrCpy $Staging 1
  Call WriteJournal
  ${If} ${Errors}
    Delete "$INSTDIR\${JOURNAL}"
    Abort
  ${EndIf}
  StrCpy $Staging 0

  StrCpy $SwapCount 0
  StrCpy $SwapFailed ""
  !insertmacro ForEachReleaseFile SwapStep
  ${If} $SwapFailed != ""
    DetailPrint "$INSTDIR\$SwapFailed could not be replaced; the update was reversed."
    StrCpy $R6 ""
    !insertmacro ForEachReleaseFileBackwards UnswapStep
    ; An undo that failed leaves the journal: the next run completes the
    ; swap from the staged files.
    ${If} $R6 == ""
      Delete "$INSTDIR\${JOURNAL}"
      Call RemoveStaged
      Call RemoveOld
    ${EndIf}
    SetErrorLevel ${EXIT_FILE_IN_USE}
    Abort
  ${EndIf}
  Delete "$INSTDIR\${JOURNAL}"
  Call RemoveOld
  Call WriteInstallationId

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

!macro UnRemoveLeftovers INDEX NAME
  Delete "$INSTDIR\${NAME}${STAGED}"
  Delete "$INSTDIR\${NAME}${OLD}"
  Delete "$INSTDIR\${NAME}${STAGED}${COPYING}"
  Delete "$INSTDIR\${NAME}${OLD}${COPYING}"
!macroend

Section "Uninstall"
  ; A program that still runs keeps its file until the next restart instead
  ; of failing the whole uninstall.
  Delete /REBOOTOK "$INSTDIR\OrvantaPro.exe"
  Delete /REBOOTOK "$INSTDIR\updater.exe"
  Delete /REBOOTOK "$INSTDIR\core-engine.exe"
  Delete "$INSTDIR\version.json"
  Delete "$INSTDIR\${INSTALLATION_ID}"
  Delete "$INSTDIR\${INSTALLATION_ID}${STAGED}"
  Delete "$INSTDIR\${JOURNAL}"
  Delete "$INSTDIR\${JOURNAL}${STAGED}"
  !insertmacro ForEachReleaseFile UnRemoveLeftovers
  Delete "$INSTDIR\${KEPT_DIR}\${KEPT_NAME}"
  Delete "$INSTDIR\${KEPT_DIR}\${KEPT_NAME}${STAGED}"
  RMDir "$INSTDIR\${KEPT_DIR}"
  Delete "$INSTDIR\Uninstall.exe"
  Delete "$SMPROGRAMS\${SHORTCUT}"
  Delete "$DESKTOP\${SHORTCUT}"
  DeleteRegKey HKLM "${UNINST_KEY}"
  ; Not /r: files the user put there stay, and so does the folder.
  RMDir "$INSTDIR"
SectionEnd
