#pragma once
// The in-process hidapi stand-in. Linked into a test executable as objects, its hidapi
// functions win over libhidapi at link time and answer with the attached station.

class SimulatedStation;

// The station the stand-in answers with (nullptr: no station attached). The caller keeps ownership.
void sim_attach(SimulatedStation* station);
