// Compiled into every program that links vex_hostbase_standins: referencing
// one export of each host base stand-in makes the three modules load with
// the program, before its main, as the host process of the real library
// has them loaded.
extern "C" int VexStandinMarkerVEXBase(void);
extern "C" int VexStandinMarkerCorvane(void);
extern "C" int VexStandinMarkerVEXBaseWin32(void);

// External linkage, so that neither compiler nor linker drops the table.
using VexStandinMarker = int (*)(void);
extern const VexStandinMarker vexStandinMarkers[];
const VexStandinMarker vexStandinMarkers[] = {VexStandinMarkerVEXBase, VexStandinMarkerCorvane,
                                              VexStandinMarkerVEXBaseWin32};
