// Command-line access to the library for the independent implementation's
// test (tests/interop.py): each command reads and writes files and prints
// its results in hex. Exit status 0, or 1 with the result code printed.
#include <kvcrypt/kvcrypt.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Turns each pair of digits into one byte, so "0aff" gives 10 and 255. std::stoi throws on a pair
// that does not start as a number.
Bytes hexBytes(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string hexOf(const uint8_t* data, size_t length)
{
    std::string out;
    // Room for two digits and the terminating zero that snprintf adds. The %02x format keeps a
    // leading zero, so 10 becomes "0a" and the output stays at two digits a byte.
    char two[3];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", data[i]);
        out += two;
    }
    return out;
}

// Binary mode keeps line-ending bytes as they are. A path that cannot be opened yields no bytes,
// just as an empty file does.
Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const uint8_t* data, size_t length)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(length));
}

kvcrypt_key keyOf(const std::string& hex)
{
    kvcrypt_key key{};
    const Bytes bytes = hexBytes(hex);
    // The hex is the struct's raw memory, the same form dec-key-file prints, so that output can be
    // passed back in. The copy needs exactly sizeof key bytes, or memcpy would read past the
    // vector.
    if (bytes.size() == sizeof key) {
        std::memcpy(&key, bytes.data(), sizeof key);
    }
    return key;
}

// Names travel as hex, so a command line can carry any byte. Callers pass the result on through
// c_str(), so a 00 byte would end the name there.
std::string plainOf(const std::string& hex)
{
    const Bytes bytes = hexBytes(hex);
    return std::string(bytes.begin(), bytes.end());
}

// A lone "-" means no password. Otherwise the pointer refers into arg, which must outlive its use;
// the callers pass elements of run's argument vector, which do.
const char* passwordOf(const std::string& arg)
{
    return arg == "-" ? nullptr : arg.c_str();
}

// The code goes to standard output, where results go too, so the exit status is what tells them
// apart.
int fail(int32_t rc)
{
    std::cout << rc << "\n";
    return 1;
}

// The destructor cleans up on each way out of a command, including early failures.
// Zero-initialising the pair means cleanup never sees indeterminate values when no import took
// place. A copy would run the cleanup twice on the same values, so helpers take it by reference.
struct Pair {
    kvcrypt_key_pair pair{};
    ~Pair() { kvcrypt_cleanup_key_pair(&pair); }
};

int32_t importPrivate(const std::string& hex, const char* password, Pair& pair)
{
    const Bytes blob = hexBytes(hex);
    return kvcrypt_import_key_pair(blob.size(), blob.data(), password, &pair.pair);
}

int32_t importPublic(const std::string& hex, Pair& pair)
{
    const Bytes blob = hexBytes(hex);
    return kvcrypt_import_public_key(blob.size(), blob.data(), &pair.pair);
}

// Item 0 is the command and its arguments start at 1; at() throws if one is missing. In commands
// with several library calls, each later call runs only while rc is 0, so the first failing code
// is the one printed.
int run(const std::vector<std::string>& a)
{
    const std::string& cmd = a.at(0);
    uint8_t none = 0;
    if (cmd == "enc-data") {
        const kvcrypt_key key = keyOf(a.at(1));
        const Bytes plain = readFile(a.at(2));
        kvcrypt_offsets_write plan;
        int32_t rc = kvcrypt_offsets_crypt_write(0, plain.size(), 0, &plan);
        // The extra byte gives data() real storage even when the planned length is zero. The call
        // and the written file use the length without it.
        Bytes out(plan.write_crypt_length + 1);
        if (rc == 0) {
            rc = kvcrypt_enc_crypt_write(&key, plain.size(), plain.empty() ? &none : plain.data(), 0, nullptr, 0,
                                         nullptr, &plan, plan.write_crypt_length, out.data());
        }
        if (rc != 0) {
            return fail(rc);
        }
        writeFile(a.at(3), out.data(), plan.write_crypt_length);
        return 0;
    }
    if (cmd == "dec-data" || cmd == "dec-range") {
        const kvcrypt_key key = keyOf(a.at(1));
        const Bytes crypt = readFile(a.at(2));
        uint64_t plainSize = 0;
        int32_t rc = kvcrypt_fsize_crypt_to_plain(crypt.size(), &plainSize);
        // "dec-range KEY CRYPT OUT 100 50" writes plain bytes 100 to 149; dec-data takes
        // everything from 0 to plainSize. The size conversion above runs for both, so a crypt size
        // it rejects stops either command.
        const uint64_t offset = cmd == "dec-range" ? std::stoull(a.at(4)) : 0;
        const uint64_t length = cmd == "dec-range" ? std::stoull(a.at(5)) : plainSize;
        kvcrypt_offsets_read plan{};
        if (rc == 0) {
            rc = kvcrypt_offsets_crypt_read(offset, length, crypt.size(), &plan);
        }
        Bytes out(length + 1);
        if (rc == 0) {
            // Only the slice named by the plan is handed over, although the whole file is in
            // memory.
            rc = kvcrypt_dec_read(&key, plan.crypt_read_length, crypt.data() + plan.crypt_read_offset, &plan, length,
                                  out.data());
        }
        if (rc != 0) {
            return fail(rc);
        }
        writeFile(a.at(3), out.data(), length);
        return 0;
    }
    if (cmd == "enc-file-name" || cmd == "enc-dir-name") {
        const kvcrypt_key key = keyOf(a.at(1));
        const std::string plain = plainOf(a.at(2));
        if (cmd == "enc-file-name") {
            kvcrypt_file_name names;
            const int32_t rc = kvcrypt_enc_file_name(&key, plain.c_str(), &names);
            if (rc != 0) {
                return fail(rc);
            }
            // Directories print their four lines in the matching order, so a reader can treat both
            // commands alike.
            std::cout << names.data_file_name << "\n" << names.key_file_name << "\n" << names.overflow_data << "\n"
                      << names.overflow_file_name << "\n";
        } else {
            kvcrypt_dir_name names;
            const int32_t rc = kvcrypt_enc_dir_name(&key, plain.c_str(), &names);
            if (rc != 0) {
                return fail(rc);
            }
            std::cout << names.directory_name << "\n" << names.key_file_name << "\n" << names.overflow_data << "\n"
                      << names.overflow_file_name << "\n";
        }
        return 0;
    }
    if (cmd == "dec-name") {
        const kvcrypt_key key = keyOf(a.at(1));
        char out[300];
        // Goes in as the room in out and is read back as a length that counts the final zero: for
        // "abc" it is 4, and three bytes are printed as 616263.
        size_t size = sizeof out;
        const int32_t rc = kvcrypt_dec_name(&key, a.at(2).c_str(), a.size() > 3 ? a.at(3).c_str() : nullptr, &size,
                                            out);
        if (rc != 0) {
            return fail(rc);
        }
        std::cout << hexOf(reinterpret_cast<const uint8_t*>(out), size - 1) << "\n";
        return 0;
    }
    if (cmd == "enc-key-file") {
        const kvcrypt_key parent = keyOf(a.at(1));
        const kvcrypt_key key = keyOf(a.at(2));
        kvcrypt_key_file file;
        // The temporary string from plainOf lives until the call has returned, so its pointer
        // stays valid throughout.
        const int32_t rc = kvcrypt_enc_key_to_file(&parent, &key, plainOf(a.at(3)).c_str(), &file);
        if (rc != 0) {
            return fail(rc);
        }
        writeFile(a.at(4), file.data, file.length);
        return 0;
    }
    if (cmd == "dec-key-file") {
        const kvcrypt_key parent = keyOf(a.at(1));
        const Bytes bytes = readFile(a.at(2));
        kvcrypt_key_file file{};
        // The true file size is kept even when the copy below is cut to the array, so the library
        // is told the real length of an oversized file.
        file.length = bytes.size();
        std::memcpy(file.data, bytes.data(), std::min(bytes.size(), sizeof file.data));
        kvcrypt_key key{};
        const int32_t rc = kvcrypt_dec_key_from_file(&parent, &file, plainOf(a.at(3)).c_str(), &key);
        if (rc != 0) {
            return fail(rc);
        }
        std::cout << hexOf(reinterpret_cast<const uint8_t*>(&key), sizeof key) << "\n";
        return 0;
    }
    if (cmd == "enc-tl-key-file") {
        Pair pair;
        const kvcrypt_key key = keyOf(a.at(2));
        kvcrypt_key_file file;
        int32_t rc = importPublic(a.at(1), pair);
        if (rc == 0) {
            // The third item is hex and gets decoded, but the fourth is passed as typed.
            rc = kvcrypt_enc_tl_key_to_file(&pair.pair, &key, plainOf(a.at(3)).c_str(), a.at(4).c_str(), &file);
        }
        if (rc != 0) {
            return fail(rc);
        }
        writeFile(a.at(5), file.data, file.length);
        return 0;
    }
    if (cmd == "dec-tl-key-file") {
        Pair pair;
        const Bytes bytes = readFile(a.at(2));
        kvcrypt_key_file file{};
        file.length = bytes.size();
        std::memcpy(file.data, bytes.data(), std::min(bytes.size(), sizeof file.data));
        kvcrypt_key key{};
        char name[256];
        size_t size = sizeof name;
        int32_t rc = importPrivate(a.at(1), nullptr, pair);
        if (rc == 0) {
            rc = kvcrypt_dec_tl_key_from_file(&pair.pair, &file, a.at(3).c_str(), &size, name, &key);
        }
        if (rc != 0) {
            return fail(rc);
        }
        // Two lines, the key first and then the name, both in hex; size again counts the final
        // zero.
        std::cout << hexOf(reinterpret_cast<const uint8_t*>(&key), sizeof key) << "\n"
                  << hexOf(reinterpret_cast<const uint8_t*>(name), size - 1) << "\n";
        return 0;
    }
    if (cmd == "ec-encrypt" || cmd == "ec-decrypt") {
        Pair pair;
        const bool encrypt = cmd == "ec-encrypt";
        // Encrypting needs just the public key, decrypting the private one, so the first argument
        // differs in kind between the two commands.
        int32_t rc = encrypt ? importPublic(a.at(1), pair) : importPrivate(a.at(1), nullptr, pair);
        const Bytes in = readFile(a.at(2));
        size_t size = 0;
        if (rc == 0) {
            rc = encrypt ? kvcrypt_ec_encrypt(pair.pair.key_data, in.size(), in.data(), &size, nullptr)
                         : kvcrypt_ec_decrypt(pair.pair.key_data, in.size(), in.data(), &size, nullptr);
            // The first call passes no output buffer and is meant to fail with the buffer-size
            // code, having set size. That code becomes 0 so the second call runs; an unexpected
            // success becomes -1, and other errors stay as they are.
            rc = rc == KVCRYPT_E_BUFFER_SIZE ? 0 : (rc == 0 ? -1 : rc);
        }
        Bytes out(size + 1);
        if (rc == 0) {
            // size is now the room offered, without the extra byte, and afterwards the length
            // written to the file.
            rc = encrypt ? kvcrypt_ec_encrypt(pair.pair.key_data, in.size(), in.data(), &size, out.data())
                         : kvcrypt_ec_decrypt(pair.pair.key_data, in.size(), in.data(), &size, out.data());
        }
        if (rc != 0) {
            return fail(rc);
        }
        writeFile(a.at(3), out.data(), size);
        return 0;
    }
    if (cmd == "gen-pair" || cmd == "export-pair") {
        Pair pair;
        int32_t rc = cmd == "gen-pair" ? kvcrypt_generate_key_pair(&pair.pair) : importPrivate(a.at(1), nullptr, pair);
        uint8_t blob[49];
        size_t size = sizeof blob;
        if (rc == 0) {
            // gen-pair exports without a password, which is the form the commands that import with
            // a null password read. export-pair takes such a blob and exports it again under the
            // password given.
            rc = kvcrypt_export_key_pair(&pair.pair, cmd == "gen-pair" ? nullptr : passwordOf(a.at(2)), &size, blob);
        }
        if (rc != 0) {
            return fail(rc);
        }
        std::cout << hexOf(blob, size) << "\n";
        return 0;
    }
    if (cmd == "import-pair") {
        Pair pair;
        uint8_t blob[66];
        size_t size = sizeof blob;
        int32_t rc = importPrivate(a.at(1), passwordOf(a.at(2)), pair);
        if (rc == 0) {
            // Printing the public key lets a caller compare the imported pair with the expected
            // one without exposing the private blob.
            rc = kvcrypt_export_public_key(&pair.pair, &size, blob);
        }
        if (rc != 0) {
            return fail(rc);
        }
        std::cout << hexOf(blob, size) << "\n";
        return 0;
    }
    // Status 2 marks a call that never reached a command, apart from 1 for a library error.
    std::cerr << "unknown command " << cmd << "\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: kvcrypt_interop COMMAND ARGS...\n";
        return 2;
    }
    if (kvcrypt_start_session() != 0) {
        std::cerr << "no session\n";
        return 2;
    }
    // run has returned before the session is finished, so each Pair is cleaned up while the
    // session is still open.
    const int status = run(std::vector<std::string>(argv + 1, argv + argc));
    kvcrypt_finish_session();
    return status;
}
