#!/usr/bin/python3
"""A second implementation of kvcrypt's formats, checked against the library.

Runs with the system Python and python3-cryptography (AES, Blowfish, HMAC,
scrypt); the curve arithmetic is plain Python. Every table is run in both
directions: what the library writes, this script reads (and where the format
is deterministic, writes the same bytes), and what this script writes, the
library reads, through the command-line tool kvcrypt_interop.

The golden files in --golden pin the formats with fixed keys. They are
compared, never rewritten, unless --write-golden is given by hand.
"""
import argparse
import hashlib
import hmac
import os
import secrets
import subprocess
import sys
import tempfile
import warnings

warnings.filterwarnings("ignore")
from cryptography.hazmat.primitives import padding  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

# ---- base85 --------------------------------------------------------------
DIGITS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
FILENAME_EXTRAS = [32, 33] + list(range(35, 42)) + list(range(43, 46)) + [59, 61, 64, 91] + list(range(93, 97)) + [123, 125, 126]
FILENAME_ALPHABET = DIGITS + "".join(chr(c) for c in FILENAME_EXTRAS)
assert len(FILENAME_ALPHABET) == 85 and len(set(FILENAME_ALPHABET)) == 85


def b85enc(data, alphabet=FILENAME_ALPHABET):
    out = []
    for i in range(0, len(data), 4):
        group = data[i:i + 4]
        value = int.from_bytes(group, "little")
        digits = []
        for _ in range(5):
            digits.append(alphabet[value % 85])
            value //= 85
        digits.reverse()
        out.append("".join(digits[5 - (len(group) + 1):]))
    return "".join(out)


def b85dec(text, alphabet=FILENAME_ALPHABET):
    out = bytearray()
    for i in range(0, len(text), 5):
        group = text[i:i + 5]
        value = 0
        for ch in group:
            value = (value * 85 + alphabet.index(ch)) & 0xFFFFFFFF
        out += value.to_bytes(4, "little")[:len(group) - 1]
    return bytes(out)


# ---- keys ----------------------------------------------------------------
class Key:
    def __init__(self, raw):
        assert len(raw) == 144
        self.raw = raw
        self.nonce_key = raw[0:16]
        self.iv_forw = raw[32:40]
        self.iv_back = raw[40:48]
        self.key_dat = raw[48:80]
        self.key_mac = raw[80:112]
        self.material = raw[48:144]


def aes_ctr(key, counter, data):
    c = Cipher(algorithms.AES(key), modes.CTR(counter)).encryptor()
    return c.update(data) + c.finalize()


# ---- data files ----------------------------------------------------------
def encrypt_data(key, plain):
    out = bytearray()
    for i in range(0, len(plain), 4064):
        block = plain[i:i + 4064]
        mac = hmac.new(key.key_mac, (i // 4064).to_bytes(8, "little") + block, hashlib.sha256).digest()
        out += mac + aes_ctr(key.key_dat, mac[:16], block)
    return bytes(out)


def decrypt_data(key, crypt):
    out = bytearray()
    for i in range(0, len(crypt), 4096):
        block = crypt[i:i + 4096]
        mac, body = block[:32], block[32:]
        plain = aes_ctr(key.key_dat, mac[:16], body)
        expected = hmac.new(key.key_mac, (i // 4096).to_bytes(8, "little") + plain, hashlib.sha256).digest()
        if not hmac.compare_digest(mac, expected):
            raise ValueError("block %d fails its MAC" % (i // 4096))
        out += plain
    return bytes(out)


# ---- names ---------------------------------------------------------------
def bf_cbc(key, iv, data, encrypt):
    c = Cipher(algorithms.Blowfish(key), modes.CBC(iv))
    c = c.encryptor() if encrypt else c.decryptor()
    return c.update(data) + c.finalize()


def encrypt_name(parent, plain):
    padded = plain + b"\0" * ((8 - len(plain) % 8) % 8)
    first = bf_cbc(parent.key_dat, parent.iv_forw, padded, True)[::-1]
    second = bf_cbc(parent.key_dat, parent.iv_back, first, True)[::-1]
    return b85enc(second)


def decrypt_name(parent, encoded):
    data = b85dec(encoded)[::-1]
    first = bf_cbc(parent.key_dat, parent.iv_back, data, False)[::-1]
    plain = bf_cbc(parent.key_dat, parent.iv_forw, first, False)
    return plain.split(b"\0")[0]


def file_names(parent, plain):
    e = encrypt_name(parent, plain)
    kept = e[:205]
    overflow = e[205:] if len(e) > 205 else ""
    return ["A" + kept + ".0.d", "A" + kept + ".-.0.k", overflow, "A" + kept + ".n" if overflow else ""]


def dir_names(parent, plain):
    names = file_names(parent, plain)
    names[1] = "B" + b85enc(hashlib.sha224(parent.key_dat + plain).digest()) + ".-.0.k"
    return names


def name_from(name, overflow):
    return name[1:name.index(".")] + overflow


# ---- curve ---------------------------------------------------------------
P = 2 ** 255 - 19
A_MONT = 486662
INV3 = pow(3, P - 2, P)
CA = (3 - A_MONT * A_MONT) * INV3 % P
CB = (2 * A_MONT ** 3 - 9 * A_MONT) * pow(27, P - 2, P) % P
G = ((9 + A_MONT * INV3) % P, 14781619447589544791020593568409986887264606134616475288964881837755586237401)
N = 2 ** 252 + 27742317777372353535851937790883648493


def ec_add(p1, p2):
    if p1 is None:
        return p2
    if p2 is None:
        return p1
    if p1[0] == p2[0] and (p1[1] + p2[1]) % P == 0:
        return None
    if p1 == p2:
        lam = (3 * p1[0] * p1[0] + CA) * pow(2 * p1[1], P - 2, P) % P
    else:
        lam = (p2[1] - p1[1]) * pow(p2[0] - p1[0], P - 2, P) % P
    x = (lam * lam - p1[0] - p2[0]) % P
    return (x, (lam * (p1[0] - x) - p1[1]) % P)


def ec_mul(k, point):
    result = None
    while k:
        if k & 1:
            result = ec_add(result, point)
        point = ec_add(point, point)
        k >>= 1
    return result


def encode_point(point):
    return b"\x04" + point[0].to_bytes(32, "big") + point[1].to_bytes(32, "big")


def decode_point(data):
    assert len(data) == 65 and data[0] == 4
    point = (int.from_bytes(data[1:33], "big"), int.from_bytes(data[33:], "big"))
    assert (point[1] ** 2 - (point[0] ** 3 + CA * point[0] + CB)) % P == 0, "point not on the curve"
    assert ec_mul(N, point) is None, "point outside the subgroup"
    return point


def ecies_encrypt(public, plain):
    e = secrets.randbelow(N - 1) + 1
    r = encode_point(ec_mul(e, G))
    shared = ec_mul(e, public)[0].to_bytes(32, "big")
    keys = hashlib.sha512(shared + r).digest()
    iv = secrets.token_bytes(16)
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plain) + padder.finalize()
    enc = Cipher(algorithms.AES(keys[:32]), modes.CBC(iv)).encryptor()
    c = iv + enc.update(padded) + enc.finalize()
    return r + hmac.new(keys[32:], c, hashlib.sha256).digest() + c


def ecies_decrypt(d, message):
    r = message[:65]
    shared = ec_mul(d, decode_point(r))[0].to_bytes(32, "big")
    keys = hashlib.sha512(shared + r).digest()
    c = message[97:]
    if not hmac.compare_digest(hmac.new(keys[32:], c, hashlib.sha256).digest(), message[65:97]):
        raise ValueError("ECIES MAC")
    dec = Cipher(algorithms.AES(keys[:32]), modes.CBC(c[:16])).decryptor()
    padded = dec.update(c[16:]) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


# ---- key files and blobs ---------------------------------------------------
def header(kind, key, payload):
    return b"KvKF" + (7).to_bytes(2, "little") + bytes([0, kind]) + b"\0" * 4 + key.raw[:48] + len(payload).to_bytes(2, "little") + payload


def check_values(key, name):
    return hashlib.sha256(key.material + name).digest()[:16] + hashlib.sha256(key.material).digest()[:16]


def sym_key_file(parent, key, name):
    return header(0, key, aes_ctr(parent.key_dat, key.nonce_key, key.material + check_values(key, name)))


def read_sym_key_file(parent, data, name):
    assert data[:4] == b"KvKF" and data[7] == 0 and len(data) == 190
    plain = aes_ctr(parent.key_dat, data[12:28], data[62:])
    assert plain[96:] == check_values(Key(data[12:60] + plain[:96]), name), "check values"
    return data[12:60] + plain[:96]


def tl_key_file(public, key, name, rand_name):
    return header(2, key, ecies_encrypt(public, key.material + check_values(key, rand_name) + name))


def read_tl_key_file(d, data, rand_name):
    assert data[:4] == b"KvKF" and data[7] == 2
    assert int.from_bytes(data[60:62], "little") == len(data) - 62
    plain = ecies_decrypt(d, data[62:])
    key = Key(data[12:60] + plain[:96])
    assert plain[96:128] == check_values(key, rand_name), "check values"
    return key.raw, plain[128:]


def scrypt(password, salt, length):
    return hashlib.scrypt(password, salt=salt, n=16384, r=8, p=1, dklen=length)


def private_blob(d, password):
    scalar = d.to_bytes(32, "big")
    body = scalar + hashlib.sha256(scalar).digest()[:8]
    salt = secrets.token_bytes(8)
    if password is not None:
        dk = scrypt(password, salt, 32)
        body = aes_ctr(dk[16:], dk[:16], body)
    return b"\x20" + body + salt


def read_private_blob(blob, password):
    assert len(blob) == 49 and blob[0] == 0x20
    body = blob[1:41]
    if password is not None:
        dk = scrypt(password, blob[41:], 32)
        body = aes_ctr(dk[16:], dk[:16], body)
    assert hashlib.sha256(body[:32]).digest()[:8] == body[32:], "check value (password?)"
    return int.from_bytes(body[:32], "big")


def public_blob(d):
    return b"\x21" + encode_point(ec_mul(d, G))


# ---- the library's side ------------------------------------------------------
class Tool:
    def __init__(self, path, work):
        self.path = path
        self.work = work
        self.count = 0

    def file(self, data=None):
        self.count += 1
        path = os.path.join(self.work, "f%d" % self.count)
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)
        return path

    def run(self, *args, expect_fail=False):
        result = subprocess.run([self.path] + [str(a) for a in args], capture_output=True)
        out = result.stdout.decode("latin-1")
        if expect_fail:
            assert result.returncode == 1, "expected a failure: %s" % (args,)
            return int(out.split("\n")[0])
        if result.returncode != 0:
            raise AssertionError("%s failed: %s %s" % (args[0], out, result.stderr.decode("latin-1")))
        return out.split("\n")[:-1]

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()


def pattern(length, seed):
    return bytes((i * 7 + seed * 13 + (i >> 8)) % 256 for i in range(length))


def name_bytes(length, seed):
    # Any byte but NUL, "/" and "\", UTF-8 letters and spaces among them.
    pool = [b for b in range(1, 256) if b not in (0x2F, 0x5C)]
    text = "ä ö#%&+=".encode() * 40
    out = bytes(text[:length // 2]) + bytes(pool[(i * 31 + seed) % len(pool)] for i in range(length - length // 2))
    return out[:length]


GOLDEN_KEY = Key(bytes((i * 13 + 5) % 256 for i in range(144)))
GOLDEN_CHILD = Key(bytes((i * 29 + 11) % 256 for i in range(144)))
GOLDEN_SCALAR = int.from_bytes(hashlib.sha256(b"kvcrypt golden key pair").digest(), "big") % N
GOLDEN_RAND = "D_KvTLRN_" + b85enc(bytes(range(16))) + ".c"
GOLDEN_PASSWORD = "golden password ü"
GOLDEN_NAMES = [("file", b"report.pdf"), ("file", b"a"), ("file", name_bytes(161, 1)), ("dir", b"Photos 2026"),
                ("dir", name_bytes(248, 2)), ("file", b"+%&#= name")]


def write_golden(folder):
    os.makedirs(folder, exist_ok=True)

    def put(name, data):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    put("data-5000.d", encrypt_data(GOLDEN_KEY, pattern(5000, 1)))
    lines = []
    for kind, plain in GOLDEN_NAMES:
        names = (file_names if kind == "file" else dir_names)(GOLDEN_KEY, plain)
        lines.append("\t".join([kind, plain.hex()] + names))
    put("names.tsv", ("\n".join(lines) + "\n").encode())
    put("key-file.k", sym_key_file(GOLDEN_KEY, GOLDEN_CHILD, b"report.pdf"))
    put("top-level.k", tl_key_file(ec_mul(GOLDEN_SCALAR, G), GOLDEN_CHILD, b"Private files", GOLDEN_RAND.encode()))
    put("pair-password.blob", private_blob(GOLDEN_SCALAR, GOLDEN_PASSWORD.encode()))
    put("pair-public.blob", public_blob(GOLDEN_SCALAR))
    put("ecies.bin", ecies_encrypt(ec_mul(GOLDEN_SCALAR, G), b"golden ECIES plaintext"))


def check_golden(tool, folder):
    def get(name):
        with open(os.path.join(folder, name), "rb") as f:
            return f.read()
    data = get("data-5000.d")
    assert data == encrypt_data(GOLDEN_KEY, pattern(5000, 1)), "golden data file differs from this implementation"
    out = tool.file()
    tool.run("enc-data", GOLDEN_KEY.raw.hex(), tool.file(pattern(5000, 1)), out)
    assert tool.read(out) == data, "the library's data format differs from golden/data-5000.d"
    for line in get("names.tsv").decode().splitlines():
        kind, plain_hex, *names = line.split("\t")
        got = tool.run("enc-file-name" if kind == "file" else "enc-dir-name", GOLDEN_KEY.raw.hex(), plain_hex)
        assert got == names, "the library's names differ from golden/names.tsv for %s" % plain_hex
        assert names == (file_names if kind == "file" else dir_names)(GOLDEN_KEY, bytes.fromhex(plain_hex))
    key_file = get("key-file.k")
    out = tool.file()
    tool.run("enc-key-file", GOLDEN_KEY.raw.hex(), GOLDEN_CHILD.raw.hex(), b"report.pdf".hex(), out)
    assert tool.read(out) == key_file, "the library's key file differs from golden/key-file.k"
    plain_blob = private_blob(GOLDEN_SCALAR, None).hex()
    key_hex, name_hex = tool.run("dec-tl-key-file", plain_blob, tool.file(get("top-level.k")), GOLDEN_RAND)
    assert key_hex == GOLDEN_CHILD.raw.hex() and bytes.fromhex(name_hex) == b"Private files"
    [public] = tool.run("import-pair", get("pair-password.blob").hex(), GOLDEN_PASSWORD)
    assert public == get("pair-public.blob").hex(), "golden/pair-password.blob no longer opens"
    out = tool.file()
    tool.run("ec-decrypt", plain_blob, tool.file(get("ecies.bin")), out)
    assert tool.read(out) == b"golden ECIES plaintext"
    print("golden files: match")


def check_data_files(tool):
    key = Key(secrets.token_bytes(144))
    for size in (0, 1, 4063, 4064, 4065, 1048577):
        plain = pattern(size, size % 97)
        ours = encrypt_data(key, plain)
        theirs_path = tool.file()
        tool.run("enc-data", key.raw.hex(), tool.file(plain), theirs_path)
        theirs = tool.read(theirs_path)
        assert theirs == ours, "data file of %d bytes differs" % size
        assert decrypt_data(key, theirs) == plain
        out = tool.file()
        tool.run("dec-data", key.raw.hex(), tool.file(ours), out)
        assert tool.read(out) == plain
        if size > 20000:
            tool.run("dec-range", key.raw.hex(), tool.file(ours), out, 4000, 10000)
            assert tool.read(out) == plain[4000:14000]
    broken = bytearray(encrypt_data(key, pattern(5000, 3)))
    broken[4100] ^= 1
    assert tool.run("dec-data", key.raw.hex(), tool.file(bytes(broken)), tool.file(), expect_fail=True) == -1014
    print("data files: 0, 1, 4063, 4064, 4065, 1 MiB + 1 bytes both ways")


def check_names(tool):
    parent = Key(secrets.token_bytes(144))
    for length in (1, 160, 161, 248):
        for kind in ("file", "dir"):
            plain = name_bytes(length, length)
            ours = (file_names if kind == "file" else dir_names)(parent, plain)
            theirs = tool.run("enc-%s-name" % kind, parent.raw.hex(), plain.hex())
            assert theirs == ours, "%s name of %d bytes differs" % (kind, length)
            assert decrypt_name(parent, name_from(theirs[0], theirs[2])) == plain
            args = [ours[0]] + ([ours[2]] if ours[2] else [])
            [back] = tool.run("dec-name", parent.raw.hex(), *args)
            assert bytes.fromhex(back) == plain
            if length > 160:
                assert len(ours[0]) == 210 and len(ours[3]) == 208
                assert tool.run("dec-name", parent.raw.hex(), ours[0], expect_fail=True) == -1100
    print("names: 1, 160, 161, 248 bytes both ways, files and directories")


def check_key_files(tool):
    parent = Key(secrets.token_bytes(144))
    child = Key(secrets.token_bytes(144))
    ours = sym_key_file(parent, child, b"notes.txt")
    out = tool.file()
    tool.run("enc-key-file", parent.raw.hex(), child.raw.hex(), b"notes.txt".hex(), out)
    assert tool.read(out) == ours and len(ours) == 190
    assert read_sym_key_file(parent, ours, b"notes.txt") == child.raw
    [key_hex] = tool.run("dec-key-file", parent.raw.hex(), tool.file(ours), b"notes.txt".hex())
    assert key_hex == child.raw.hex()
    # Top-level key files: ours to the library's pair, the library's to ours.
    [their_blob] = tool.run("gen-pair")
    their_d = read_private_blob(bytes.fromhex(their_blob), None)
    our_d = secrets.randbelow(N - 1) + 1
    rand = "D_KvTLRN_" + b85enc(secrets.token_bytes(16)) + ".c"
    for length, size in ((1, 319), (255, 559)):
        name = name_bytes(length, 5)
        data = tl_key_file(ec_mul(their_d, G), child, name, rand.encode())
        assert len(data) == size
        key_hex, name_hex = tool.run("dec-tl-key-file", their_blob, tool.file(data), rand)
        assert key_hex == child.raw.hex() and bytes.fromhex(name_hex) == name
        out = tool.file()
        tool.run("enc-tl-key-file", public_blob(our_d).hex(), child.raw.hex(), name.hex(), rand, out)
        theirs = tool.read(out)
        assert len(theirs) == size
        assert read_tl_key_file(our_d, theirs, rand.encode()) == (child.raw, name)
    print("key files: 190, 319, 559 bytes both ways")
    return their_blob, their_d


def check_ecies_and_blobs(tool, their_blob, their_d):
    our_d = secrets.randbelow(N - 1) + 1
    for length in (129, 383):
        plain = pattern(length, 9)
        out = tool.file()
        tool.run("ec-decrypt", their_blob, tool.file(ecies_encrypt(ec_mul(their_d, G), plain)), out)
        assert tool.read(out) == plain
        tool.run("ec-encrypt", public_blob(our_d).hex(), tool.file(plain), out)
        message = tool.read(out)
        assert len(message) == 97 + 16 + 16 * (length // 16 + 1)
        assert ecies_decrypt(our_d, message) == plain
    password = "pässword 1"
    [locked] = tool.run("export-pair", their_blob, password)
    assert read_private_blob(bytes.fromhex(locked), password.encode()) == their_d
    for blob, pw in ((private_blob(our_d, password.encode()), password), (private_blob(our_d, None), "-")):
        [public] = tool.run("import-pair", blob.hex(), pw)
        assert public == public_blob(our_d).hex()
    assert tool.run("import-pair", private_blob(our_d, b"other").hex(), password, expect_fail=True) == -1005
    print("ECIES and key-pair blobs with and without a password both ways")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--golden", required=True)
    parser.add_argument("--write-golden", action="store_true")
    args = parser.parse_args()
    if args.write_golden:
        write_golden(args.golden)
        print("golden files written to", args.golden)
        return 0
    with tempfile.TemporaryDirectory(prefix="kvcrypt-interop-") as work:
        tool = Tool(args.tool, work)
        check_golden(tool, args.golden)
        check_data_files(tool)
        check_names(tool)
        blob, d = check_key_files(tool)
        check_ecies_and_blobs(tool, blob, d)
    return 0


if __name__ == "__main__":
    sys.exit(main())
