#pragma once
// Messages written back in the mbox form that readMboxFile reads again, each as
// it was: its own "From " separator line, the message with every line that
// begins "From " quoted as ">From ", then one empty line. (A line that already
// began ">From " reads back as "From ": the mbox form the reader follows cannot
// tell the two apart.)
#include <string>
#include <string_view>

namespace yantu {

// Appends one message to `out`. `envelope` is the text after "From " on the
// message's separator line as the splitter kept it (MessageReader::envelope),
// so a message read back keeps the sender and date of its archive.
void appendMboxMessage(std::string& out, std::string_view envelope, std::string_view message);

} // namespace yantu
