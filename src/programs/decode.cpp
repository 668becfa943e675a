// veldconf-decode: reads AT+VELDCONF lines back into the settings they
// carry, and prints the veldconf command that recreates them (or, with
// --json, the fields). Every framing or blob fault is named with its line
// and nothing is decoded; doubtful but valid values are warnings.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "exit_status.hpp"
#include "config.hpp"
#include "framing.hpp"
#include "options.hpp"
#include "program.hpp"
#include "recreate.hpp"
#include "settings.hpp"
#include "text.hpp"

namespace {

// The name heads every warning and fault this program writes to standard error, so a caller's log
// tells which companion program spoke.
const char program[] = "veldconf-decode";
// The statuses listed here are decode_exit's values: printed 0, fault 1, usage 2; both output
// forms end with the same statuses.
const char usage[] =
    "Usage: veldconf-decode [--json] [FILE]\n"
    "Reads AT+VELDCONF lines (from FILE, or standard input when FILE is\n"
    "absent or -) and prints the veldconf command that recreates them, or\n"
    "with --json the settings they carry.\n"
    "Exit status: 0 printed, 1 a fault in the input or the output, 2 a usage\n"
    "error.\n";

// A warning never changes the exit status; only an unmakeable blob in command form, or a fault in
// the input or the output, does.
void warn(const char *message) { std::fprintf(stderr, "%s: warning: %s\n", program, message); }

// Only the scheme prefix and the one byte after it are looked at. An unknown scheme gives one
// warning and returns, so the encryption and host checks are skipped.
void check_uri(const veld::client_config &c) {
    const bool coap = veld::starts_with(c.uri, c.uri_len, "coap://");
    const bool coaps = veld::starts_with(c.uri, c.uri_len, "coaps://");
    if (!coap && !coaps) {
        warn("the URI's scheme is neither coap:// nor coaps://");
        return;
    }
    if (coaps && !c.encrypt) warn("a coaps:// URI with encryption off");
    if (coap && c.encrypt) warn("a coap:// URI with encryption on");
    const std::size_t host = coap ? 7 : 8;
    if (host == c.uri_len || std::strchr(":/?#", c.uri[host]) != nullptr) {
        warn("the URI has no host");
    }
}

// Example: "123;456" puts the semicolon at offset 3, so 3 bytes before it and 7-3-1 = 3 bytes
// after it are checked for digits. Without a semicolon the warning comes without either digit
// check.
void check_name(const veld::client_config &c) {
    const void *semicolon = std::memchr(c.ep_name, ';', c.ep_name_len);
    const std::size_t imei =
        semicolon ? static_cast<std::size_t>(static_cast<const char *>(semicolon) - c.ep_name)
                  : 0;
    if (semicolon == nullptr || !veld::all_digits(c.ep_name, imei) ||
        !veld::all_digits(c.ep_name + imei + 1, c.ep_name_len - imei - 1)) {
        warn("the endpoint name is not digits;digits (IMEI;IMSI)");
    }
}

// Warns of what the module may reject; returns why no veldconf command
// line could make the same blob, or null.
const char *check_values(const unsigned char *blob, const veld::client_config &c) {
    // Each later check overwrites the reason, so the last one that applies is returned: a NUL byte
    // wins over a block exponent, which wins over flag bits.
    const char *unmakeable = nullptr;
    // The blob's first byte is read as the flag byte. Any bit other than boot_flag and
    // encrypt_flag counts.
    if (blob[0] & ~(veld::boot_flag | veld::encrypt_flag)) {
        warn("flag bits are set that the tool never sets");
        unmakeable = "flag bits the tool never sets";
    }
    if (c.block1 > max_block_exponent || c.block2 > max_block_exponent ||
        c.block2th > max_block2th_exponent) {
        warn("a block exponent is out of range (block1, block2 0-6, block2th 0-2): a module may reject it");
        unmakeable = "a block exponent out of the tool's range";
    }
    check_uri(c);
    check_name(c);
    // The search runs over the counted lengths, so a NUL byte inside a text is found even where a
    // C string would end there.
    if (std::memchr(c.uri, '\0', c.uri_len) || std::memchr(c.ep_name, '\0', c.ep_name_len)) {
        unmakeable = "a text holding a NUL byte";
    }
    return unmakeable;
}

// This has the shape of write_command's sink: the context pointer goes unused, and each piece goes
// straight to standard output.
void put_stdout(void *, const char *text, std::size_t len) { std::fwrite(text, 1, len, stdout); }

void print_command(const veld::client_config &c) {
    veld::write_command(c, put_stdout, nullptr);
    std::putchar('\n');
}

// The byte size is 2^(base+exponent). A block1 exponent of 2 with base 4 gives 1<<6 = 64; a
// block2th exponent of 1 with base 8 gives 512. An exponent above limit prints null instead, which
// also keeps the shift small.
void print_json_size(const char *name, unsigned exponent, unsigned base, unsigned limit) {
    if (exponent <= limit) std::printf("\"%s\": %u", name, 1u << (base + exponent));
    else std::printf("\"%s\": null", name);
}

// Members print in a fixed order. The URI and the endpoint name go through write_json_member; the
// others are printed as numbers.
void print_json(const veld::client_config &c) {
    std::printf("{\"boot\": %d, \"encrypt\": %d, \"debug\": %d, \"port\": %d, \"lifetime\": %ld, ",
                c.boot, c.encrypt, static_cast<int>(c.debug), c.port, static_cast<long>(c.lifetime));
    const veld::text_sink out = veld::file_sink(stdout);
    veld::write_json_member(out, "uri", c.uri, c.uri_len);
    veld::write_json_member(out, "ep_name", c.ep_name, c.ep_name_len);
    std::printf("\"block1\": %d, \"block2\": %d, \"block2th\": %d, ", c.block1, c.block2, c.block2th);
    print_json_size("block1_bytes", c.block1, 4, max_block_exponent);
    std::fputs(", ", stdout);
    print_json_size("block2_bytes", c.block2, 4, max_block_exponent);
    std::fputs(", ", stdout);
    print_json_size("block2th_bytes", c.block2th, 8, max_block2th_exponent);
    std::fputs("}\n", stdout);
}

veld::decode_exit decode(const char *path, bool json) {
    // The framing is static, so its storage is not on the stack. main calls decode once per run.
    static veld::framing f;
    if (!veld::read_input(program, path, f)) return veld::decode_exit::fault;
    veld::client_config config{};
    veld::decode_config(f.blob, f.blob_len, config);  // the reader has checked it
    const char *unmakeable = check_values(f.blob, config);
    // With --json the fields print even when no command line could recreate them. Only the command
    // form refuses an unmakeable blob, and then it prints nothing to standard output.
    if (json) {
        print_json(config);
    } else if (unmakeable != nullptr) {
        std::fprintf(stderr, "%s: no veldconf command line makes this blob: %s\n", program, unmakeable);
        return veld::decode_exit::fault;
    } else {
        print_command(config);
    }
    // A write fault, such as a closed pipe or a full disk, may show only at the flush. It turns an
    // otherwise printed result into status 1.
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? veld::decode_exit::printed : veld::decode_exit::fault;
}

}  // namespace

int main(int argc, char *argv[]) {
    veld::binary_standard_streams();
    const veld::option options[] = {
        {"json", veld::no_argument, nullptr, 'j'},
        {"help", veld::no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    bool json = false;
    veld::opterr = 0;  // the messages below name the program
    // The short options are only "h", and --json has no short form. So -j comes back as an unknown
    // option and gets a usage error.
    for (int c; (c = veld::getopt_long(argc, argv, "h", options, nullptr)) != -1;) {
        if (c == 'j') {
            json = true;
        } else if (c == 'h') {
            std::fputs(usage, stdout);
            return veld::exit_code(veld::decode_exit::printed);
        } else {
            // Every other return lands here: an unknown option, or a long option given a value it
            // does not take.
            veld::report_bad_option(program, c, argc, argv);
            std::fputs(usage, stderr);
            return veld::exit_code(veld::decode_exit::usage);
        }
    }
    // Example: "veldconf-decode a b" leaves optind at 1 with argc 3, which is two files and a
    // usage error.
    if (argc - veld::optind > 1) {
        std::fprintf(stderr, "%s: one FILE at most, got %d\n%s", program,
                     argc - veld::optind, usage);
        return veld::exit_code(veld::decode_exit::usage);
    }
    // An absent FILE is passed on as "-", the name the usage text gives to standard input.
    return veld::exit_code(decode(veld::optind < argc ? argv[veld::optind] : "-", json));
}
