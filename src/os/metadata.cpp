/*
 * Reads the superblock and then the rest up to data_space_start into one zeroed buffer.
 */
#include "os/metadata.h"

#include "bootfs/layout.h"

namespace os {

metadata_read read_metadata(device& d) {
    metadata_read m{std::vector<std::uint8_t>(bootfs::data_space_start), 0};
    read_result sb = d.read_at(m.bytes.data(), bootfs::block_size, 0);
    std::size_t got = sb.done;
    m.error = sb.error;
    if (m.error == 0 && got == bootfs::block_size) {
        read_result rest =
            d.read_at(m.bytes.data() + got, m.bytes.size() - got, bootfs::block_size);
        m.error = rest.error;
        got += rest.done;
    }
    // Drops the zeros that no read filled, so the size tells how much is real.
    m.bytes.resize(got);
    return m;
}

} // namespace os
