// qm4270memdump: copies the station's whole memory into an image file.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "image_file.h"
#include "console/console_session.h"
#include "platform/atomic_file.h"
#include "platform/command_line.h"
#include "platform/command_line_help.h"
#include "platform/exit_status.h"
#include "platform/output_order.h"
#include "platform/stop_request.h"
#include "station/station_link.h"
#include "station/station_read_progress.h"

namespace {

const HelpText HELP = {
    {"FILE"},
    "Copies the whole memory of a Fine Offset QM4270-compatible weather station, 65536 bytes, into FILE: "
    "byte i of the file is the station's byte at address i. qm4270readdump decodes it later.\n\n"
    "A file named --help or --version is given as ./--help or ./--version.",
    {},
    {{"Files written:", nullptr,
      {{"FILE", "the image, written beside it and renamed into place once the whole memory is read; "
                "after a failure an existing FILE is left as it was"},
       command_line_lock_file_help()}},
     {"Exit status:", nullptr,
      {{"0", "the image is written"},
       {"1", "no file name or more than one, a file that cannot be written, no station found, a station that "
             "stops answering or is still in use by another program after 60 seconds, or standard output that "
             "cannot be written; each with a message"},
       command_line_stop_status_help()}}},
};

int run(int argc, char** argv) {
  // The one argument is a file name, unless it is exactly --help or --version.
  if (command_line_file_tool_option(argc, argv, "qm4270memdump", HELP)) return 0;
  printf("QM4270 Memory Dumper v1.0\n");
  printf("\tFor Fine Offset QM4270-family weather stations\n");
  printf("\n");
  if (argc != 2) {
    printf("usage: %s filename\n", argc > 0 ? argv[0] : "qm4270memdump");
    return 1;
  }
  const char* path = argv[1];
  platform_stop_outcome("the file was not written");
  platform_end_on_stop_signals();
  printf("dumping to %s...\n", path);
  fflush(stdout);

  AtomicFile file;
  if (!open_image_file(file, path)) {
    fprintf(stderr, "Cannot create %s: %s\n", path, atomic_file_reason(path, errno));
    return 1;
  }

  // If the station fails mid-read the link ends the process, and the unfinished file goes with it.
  static uint8_t memory[STATION_MEMORY_SIZE];
  if (!station_open()) return 1;
  // A dump crosses many busy moments: the remembered rhythm keeps its reads off them.
  const ConsoleSession session = ConsoleSession::begin();
  {
    StationReadProgress progress("Reading memory", "blocks", STATION_MEMORY_SIZE / STATION_BLOCK_SIZE,
                                 STATION_BLOCK_SIZE);
    station_read(0, memory, STATION_MEMORY_SIZE, true);
  }
  // The last moment a stop leaves no file.
  platform_stop_point();
  bool written = write_image_file(memory, sizeof memory, file);
  int saved = errno;
  station_close();
  if (!written) {
    fprintf(stderr, "Cannot write %s: %s\n", path, strerror(saved));
    return 1;
  }
  platform_stop_outcome("the file was written");
  printf("Dump Complete.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform_order_output();
  const int status = run(argc, argv);
  platform_stop_point();
  return platform_exit_status(status);
}
