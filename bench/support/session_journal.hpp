#pragma once
// A session experiment journal of 256 records within 2.5 KiB of its size limit: 255 restored
// GPU interrupt records and one applied, as the file form the reader accepts.
#include <string>

namespace velqora::bench {

const std::string& session_journal_near_limit();

}  // namespace velqora::bench
