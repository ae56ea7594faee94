#!/usr/bin/env bash
# The library exports exactly its entry points, by these names, and carries
# none of the platform services for tests (platform/testplat.h) nor any
# other piece that only tests use.
set -eu
dll=$1
case "$dll" in
  *.dll) i686-w64-mingw32-objdump -f "$dll" | grep -q 'file format pei-i386' || { echo "not a 32-bit PE DLL"; exit 1; } ;;
esac
case "$dll" in
  *.dll) names=$(i686-w64-mingw32-objdump -p "$dll" | sed -n '/Ordinal\/Name Pointer/,/^$/p' | awk '/^\t\[/{print $3}') ;;
  *)     names=$(nm -D --defined-only "$dll" | awk '$2=="T"{print $3}') ;;
esac
expected="ClearFirewallRules CreateVEXObject InstallHostFirewall InstallNfNetDrv UninstallHostFirewall UninstallNfNetDrv UpdateHostFirewall UpdateNfNetDrv"
case "$dll" in *.dll) expected="$expected _Compatible_RegDeleteKeyExW@16" ;; *) expected="$expected _Compatible_RegDeleteKeyExW" ;; esac
got=$(echo $names | tr ' ' '\n' | sort | tr '\n' ' ' | sed 's/ $//')
want=$(echo $expected | tr ' ' '\n' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$got" != "$want" ]; then
  echo "exports differ"; echo " got:  $got"; echo " want: $want"; exit 1
fi
echo "exports: $got"

case "$dll" in
  *.dll) symbols=$(i686-w64-mingw32-nm -C "$dll") ;;
  *)     symbols=$(nm -C "$dll") ;;
esac
[ -n "$symbols" ] || { echo "no symbol table to check"; exit 1; }
for helper in SpawnProcessWith WaitProcess KillProcess CloseProcess ProcessId SetEnv MakeTempFolder CreateFolders RemoveTree; do
  if echo "$symbols" | grep -q "plat::$helper("; then
    echo "the library carries the test service plat::$helper"; exit 1
  fi
done
# Nor anything only tests, fuzzers or the tool use: test access and test
# namespaces, reference paths kept only to be compared with, and RapidJSON's
# writer (the library writes its JSON text itself).
hooks=$(echo "$symbols" | grep -E 'vextest::|TestAccess|ByDocument\(|Along\(|HasStorePath|ArrivalRound|vex::SetRules\(|LogAreasLeftUnread|rapidjson::(Pretty)?Writer<' | head -5)
if [ -n "$hooks" ]; then
  echo "the library carries what only tests use:"; echo "$hooks"; exit 1
fi


# Windows: the library's locks, one-time calls and static guards are the
# system's own (SRW locks, one-time initialisation), and nothing in it calls
# the one-time, thread and thread-key functions of the thread runtime
# that the MinGW C++ runtime links in (their per-thread records would stay
# in the host after every unload); it imports system libraries only.
case "$dll" in
  *.dll)
    dump=$(i686-w64-mingw32-objdump -p "$dll")
    dlls=$(echo "$dump" | awk '/DLL Name:/{print $3}' | sort | tr '\n' ' ' | sed 's/ $//')
    for name in $dlls; do
      case "$name" in
        ADVAPI32.dll|IPHLPAPI.DLL|KERNEL32.dll|msvcrt.dll|WS2_32.dll) ;;
        *) echo "the library imports $name"; exit 1 ;;
      esac
    done
    for call in AcquireSRWLockExclusive InitOnceBeginInitialize InitOnceComplete; do
      echo "$dump" | grep -qE "^\s+[0-9a-f]+\s+[0-9]+\s+$call\$" || { echo "the library does not import $call"; exit 1; }
    done
    # INI files are parsed from the bytes of the handle that passed the
    # trust check, never read again by name by the system's reader.
    if echo "$dump" | grep -qE "GetPrivateProfileString|GetPrivateProfileSection"; then
      echo "the library imports the system's INI reader, which reads a file by name"; exit 1
    fi
    calls=$(i686-w64-mingw32-objdump -d "$dll" |
            grep -oE "call +[0-9a-f]+ <_pthread_(once|create|self|join|detach|key_create|key_delete|getspecific|setspecific)>" | sort | uniq -c)
    if [ -n "$calls" ]; then echo "the library calls the thread runtime:"; echo "$calls"; exit 1; fi
    echo "imports: $dlls; locks and one-time calls of the system, no call into the thread runtime, no INI reader by name"
    ;;
esac
echo "checks passed"
