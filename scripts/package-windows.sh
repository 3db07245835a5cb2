#!/bin/sh
# Release artifact for Windows: dist/aerial-engine-windows-x86_64.zip with the statically linked
# aerial-engine.exe and a README. Refuses an .exe that imports anything but system DLLs.
#
# Needs g++-mingw-w64-x86-64-posix and zip (scripts/setup.sh --windows).
# usage: scripts/package-windows.sh
set -eu
cd "$(dirname "$0")/.."
cmake --preset windows >/dev/null
cmake --build --preset windows -j 8 >/dev/null
exe=build/windows/src/aerial-engine.exe

for dll in $(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
    case $(echo "$dll" | tr 'A-Z' 'a-z') in
        kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-crt-*.dll) ;;
        *) echo "package-windows: $exe imports $dll" >&2; exit 1 ;;
    esac
done

version=$(sed -n 's/^project(aerial VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
stage=build/windows/package
rm -rf "$stage"
mkdir -p "$stage" dist
cp "$exe" "$stage/"
x86_64-w64-mingw32-strip "$stage/aerial-engine.exe"
# Windows line ends, so that Notepad shows the lines.
sed 's/$/\r/' >"$stage/README.txt" <<README
aerial-engine $version for 64-bit Windows

aerial-engine.exe computes the aerial image of a projection-lithography system for a mask made
of rectangles. It needs no installation and no DLL beyond those of Windows itself.

Running it
  Start aerial-engine.exe in the folder where your controller (for instance a spreadsheet
  macro) keeps its files. The program opens no window and prints nothing; it ignores any
  command-line arguments. Every file below is in that folder (the working directory).

The handshake file flag.txt (one character)
  At start the engine writes 0. It then reads flag.txt once a second:
    1  run: read IN_FM.txt, write the three tables, then write 2
    3  reset: write 0
    Z  end: the program exits about a second later (exit code 0); Z stays in the file
  Anything else, an empty or a missing flag.txt, does nothing. Write IN_FM.txt completely
  before writing 1; once flag.txt holds 2 all three tables are complete and closed.
  A 1 written while a run is in progress is overwritten by the 2 that ends the run.

Input: IN_FM.txt
  Tab-separated text, read by cell position: the 21 parameters in the third column of
  lines 3 to 23 (grid size N up to 128, pitch, wavelength, NA, sigma, tilt x and y, defocus,
  six aberration coefficients per axis, rectangle count), one rectangle per line from line 26
  (columns 2 to 7: transmittance real and imaginary part, x1, x2, y1, y2). A missing file
  reads as an empty table.

Output: OUT_MR.xls, OUT_MI.xls, OUT_M.xls
  Tab-separated text with CR LF line ends despite the extension: amplitude and phase of the
  mask spectrum, and the intensity of the projected image. The title line is Shift_JIS
  (code page 932), which a Japanese-locale Excel opens directly.

If a table cannot be written (another program holds it open), the engine tries for about a
second, leaves that table alone (it keeps its previous content) and finishes the run; it never
stops answering flag.txt.
README
zip=dist/aerial-engine-windows-x86_64.zip
rm -f "$zip"
(cd "$stage" && zip -q -X "../../../$zip" aerial-engine.exe README.txt)
echo "package-windows: $zip ($(wc -c <"$zip") bytes)"
unzip -l "$zip"
