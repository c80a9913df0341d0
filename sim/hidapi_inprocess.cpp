#include "sim/hidapi_inprocess.h"

#include "sim/hidapi_boundary.h"

namespace {

SimulatedStation* attached = nullptr;

}  // namespace

void sim_attach(SimulatedStation* station) { attached = station; }

SimulatedStation* sim_hidapi_station() { return attached; }
