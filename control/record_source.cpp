// Opening a record source, its format's reader chosen once, and closing it.
#include "control/decompress.h"
#include "control/source_readers.h"
#include "control/stop.h"

#include <unistd.h>

#include <cstdlib>

source_opening open_record_source(record_source &source, const char *name, int fd, const input_head &head,
                                  size_t block_size) {
    // Every field is reset first, so nothing from an earlier use of this struct survives, and the
    // fields that close_record_source reads hold defined values on every failure path.
    source = record_source{};
    source.name = name;
    source.fd = fd;
    source.may_wait = input_may_wait(fd);
    source.head = head;
    source.nanosecond = head_is_nanosecond(head);
    reader_fit fit = reader_fit::refused;
    // A block that cannot be allocated is kept as the run's stop cause, and fit stays refused, so
    // no reader is tried.
    if (!make_room(source, block_size)) {
        keep_stop_cause("open_trace_files() memory allocation problem\n");
    } else {
        fit = open_savefile_reader(source);
        if (fit == reader_fit::other_reader) {
            // The library reader is tried only when the savefile reader hands the input on; a
            // refusal or a stop from the savefile reader is final.
            fit = open_library_reader(source);
        }
    }
    if (fit != reader_fit::opened) {
        // Closing on every failure also closes fd, since the source owns it from the start.
        close_record_source(source);
        return fit == reader_fit::stopped ? source_opening::stopped : source_opening::refused;
    }
    return source_opening::opened;
}

void close_record_source(record_source &source) {
    if (source.close != nullptr) {
        // A reader's close function closes the descriptor as well, so fd is closed directly only
        // when no reader set one.
        source.close(source);
    } else if (source.fd >= 0) {
        close(source.fd);
    }
    source.fd = -1;
    source.close = nullptr;
    if (source.decompression >= 0) {
        finish_decompression(source.decompression);  // after the close, which wakes it
        source.decompression = -1;
    }
    std::free(source.block);
    source.block = nullptr;
    source.block_size = 0;
    source.block_start = 0;
    source.block_end = 0;
    // With ended set, refill_records returns false from now on without calling the reader.
    source.ended = true;
}
