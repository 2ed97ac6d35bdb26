"""A small Bitmessage node used to test vossel from the outside.

Everything here is written from the protocol as the network documents it and
shares nothing with vossel's own code: wire encoding and command framing,
the version handshake, object headers, proof of work, addresses and tags,
ECIES, ECDSA signatures, pubkey, msg and broadcast objects, and the keys of
chans. It only needs the standard library and the cryptography package.
"""

import hashlib
import hmac
import multiprocessing
import os
import select
import socket
import struct
import time

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

MAGIC = b"\xe9\xbe\xb4\xd9"
MAX_PAYLOAD = 128 * 1024 * 1024
HEADER_SIZE = 24

OBJECT_GETPUBKEY = 0
OBJECT_PUBKEY = 1
OBJECT_MSG = 2
OBJECT_BROADCAST = 3

NETWORK_TRIALS = 1000
NETWORK_EXTRA = 1000

CURVE = ec.SECP256K1()
CURVE_TYPE = 714


class ProtocolError(Exception):
    """Data that a peer must not send."""


def sha512(data):
    return hashlib.sha512(data).digest()


def double_sha512(data):
    return sha512(sha512(data))


def inventory_hash(obj):
    return double_sha512(obj)[:32]


def address_hash(data):
    return hashlib.new("ripemd160", sha512(data)).digest()


# --- Primitive encodings ------------------------------------------------------


def var_int(value):
    if value < 0xFD:
        return bytes([value])
    if value <= 0xFFFF:
        return b"\xfd" + struct.pack(">H", value)
    if value <= 0xFFFFFFFF:
        return b"\xfe" + struct.pack(">I", value)
    return b"\xff" + struct.pack(">Q", value)


def read_var_int(data, pos=0):
    """Returns (value, new position); accepts non-minimal forms."""
    if pos >= len(data):
        raise ProtocolError("var_int past the end")
    first = data[pos]
    width = {0xFD: 2, 0xFE: 4, 0xFF: 8}.get(first, 0)
    if width == 0:
        return first, pos + 1
    if pos + 1 + width > len(data):
        raise ProtocolError("truncated var_int")
    return int.from_bytes(data[pos + 1:pos + 1 + width], "big"), pos + 1 + width


def var_str(data):
    if isinstance(data, str):
        data = data.encode()
    return var_int(len(data)) + data


def read_var_str(data, pos=0):
    length, pos = read_var_int(data, pos)
    if pos + length > len(data):
        raise ProtocolError("truncated var_str")
    return data[pos:pos + length], pos + length


def read_var_int_list(data, pos=0):
    count, pos = read_var_int(data, pos)
    values = []
    for _ in range(count):
        value, pos = read_var_int(data, pos)
        values.append(value)
    return values, pos


def read_exact(data, pos, size, what):
    if pos + size > len(data):
        raise ProtocolError(f"truncated {what}")
    return data[pos:pos + size], pos + size


def ipv4_host(dotted):
    return b"\x00" * 10 + b"\xff\xff" + socket.inet_aton(dotted)


def net_address(host16, port):
    assert len(host16) == 16
    return host16 + struct.pack(">H", port)


# --- Command framing ----------------------------------------------------------


def frame(command, payload=b""):
    name = command.encode() if isinstance(command, str) else command
    return (MAGIC + name.ljust(12, b"\x00") + struct.pack(">I", len(payload)) +
            sha512(payload)[:4] + payload)


def check_command_name(name12):
    """True when the 12 bytes hold a zero byte and nothing but zeros after it."""
    if b"\x00" not in name12:
        return False
    return not name12[name12.index(b"\x00"):].strip(b"\x00")


def split_commands(buf):
    """Parses complete commands from the front of a bytearray.

    Returns the list of (name, payload) and removes their bytes from buf.
    Raises ProtocolError on bad magic, a bad name, an oversized length or a
    wrong checksum, in the order a careful receiver checks them."""
    commands = []
    while len(buf) >= HEADER_SIZE:
        length = struct.unpack(">I", buf[16:20])[0]
        if length > MAX_PAYLOAD:
            raise ProtocolError(f"command too long ({length})")
        if len(buf) < HEADER_SIZE + length:
            break
        if bytes(buf[:4]) != MAGIC:
            raise ProtocolError(f"bad magic {bytes(buf[:4]).hex()}")
        name12 = bytes(buf[4:16])
        if not check_command_name(name12):
            raise ProtocolError(f"bad command name {name12!r}")
        payload = bytes(buf[HEADER_SIZE:HEADER_SIZE + length])
        if sha512(payload)[:4] != bytes(buf[20:24]):
            raise ProtocolError(f"bad checksum for {name12!r}")
        commands.append((name12.rstrip(b"\x00").decode("latin-1"), payload))
        del buf[:HEADER_SIZE + length]
    return commands


# --- Version, addr, inv -------------------------------------------------------


def version_payload(nonce, remote_host16, remote_port, local_port,
                    user_agent="/bmpeer:1.0/", streams=(1,), timestamp=None,
                    protocol=3, services=1):
    if timestamp is None:
        timestamp = int(time.time())
    return (struct.pack(">IQq", protocol, services, timestamp) +
            struct.pack(">Q", 1) + net_address(remote_host16, remote_port) +
            struct.pack(">Q", 1) + net_address(b"\x00" * 16, local_port) +
            struct.pack(">Q", nonce) + var_str(user_agent) +
            var_int(len(streams)) + b"".join(var_int(s) for s in streams))


def parse_version(payload):
    protocol, services, timestamp = struct.unpack_from(">IQq", payload, 0)
    pos = 20
    fields = {"protocol": protocol, "services": services,
              "timestamp": timestamp}
    for side in ("recv", "from"):
        raw, pos = read_exact(payload, pos, 26, "version address")
        fields[f"services_{side}"] = struct.unpack(">Q", raw[:8])[0]
        fields[f"host_{side}"] = raw[8:24]
        fields[f"port_{side}"] = struct.unpack(">H", raw[24:26])[0]
    raw, pos = read_exact(payload, pos, 8, "version nonce")
    fields["nonce"] = struct.unpack(">Q", raw)[0]
    agent, pos = read_var_str(payload, pos)
    fields["user_agent"] = agent
    fields["streams"], pos = read_var_int_list(payload, pos)
    fields["length"] = pos
    return fields


def hash_list(hashes):
    return var_int(len(hashes)) + b"".join(hashes)


def parse_hash_list(payload):
    count, pos = read_var_int(payload)
    if count > (len(payload) - pos) // 32:
        raise ProtocolError("truncated hash list")
    return [payload[pos + 32 * i:pos + 32 * (i + 1)] for i in range(count)]


def addr_entry(timestamp, stream, services, host16, port):
    return struct.pack(">qIQ", timestamp, stream, services) + net_address(
        host16, port)


def parse_addr(payload):
    count, pos = read_var_int(payload)
    entries = []
    for _ in range(count):
        raw, pos = read_exact(payload, pos, 38, "addr entry")
        timestamp, stream, services = struct.unpack(">qIQ", raw[:20])
        entries.append({"timestamp": timestamp, "stream": stream,
                        "services": services, "host": raw[20:36],
                        "port": struct.unpack(">H", raw[36:38])[0]})
    return entries


# --- Objects and proof of work ------------------------------------------------


def object_header(expires, object_type, version, stream, nonce=0):
    return (struct.pack(">QqI", nonce, expires, object_type) +
            var_int(version) + var_int(stream))


def parse_object_header(obj):
    if len(obj) < 20:
        raise ProtocolError("object too short")
    nonce, expires, object_type = struct.unpack_from(">QqI", obj, 0)
    version, pos = read_var_int(obj, 20)
    stream, pos = read_var_int(obj, pos)
    return {"nonce": nonce, "expires": expires, "type": object_type,
            "version": version, "stream": stream, "length": pos}


def pow_target(length, ttl, trials=NETWORK_TRIALS, extra=NETWORK_EXTRA):
    """Target for an object of `length` bytes (nonce included) living `ttl`
    more seconds. Negative lifetimes wrap like the network's 64-bit C code,
    which makes expired objects practically impossible to satisfy."""
    padded = length + extra
    time_part = ((ttl * padded) & 0xFFFFFFFFFFFFFFFF) >> 16
    return (1 << 64) // (trials * (padded + time_part))


def pow_trial(nonce, initial_hash):
    digest = double_sha512(struct.pack(">Q", nonce) + initial_hash)
    return struct.unpack(">Q", digest[:8])[0]


def pow_value(obj):
    return pow_trial(struct.unpack(">Q", obj[:8])[0], sha512(obj[8:]))


def pow_check(obj, now=None, trials=NETWORK_TRIALS, extra=NETWORK_EXTRA):
    if now is None:
        now = int(time.time())
    ttl = parse_object_header(obj)["expires"] - now
    return pow_value(obj) <= pow_target(len(obj), ttl, trials, extra)


def _search_slice(args):
    initial_hash, target, start, step, count = args
    nonce = start
    for _ in range(count):
        if pow_trial(nonce, initial_hash) <= target:
            return nonce
        nonce += step
    return None


def find_nonce(initial_hash, target, first=1, processes=None):
    """The smallest nonce from `first` upwards whose trial value is at most
    the target, searched on every processor in interleaved slices."""
    processes = processes or len(os.sched_getaffinity(0)) or 1
    batch = 20000
    base = first
    with multiprocessing.get_context("fork").Pool(processes) as pool:
        while True:
            jobs = [(initial_hash, target, base + i, processes, batch)
                    for i in range(processes)]
            found = [n for n in pool.map(_search_slice, jobs) if n is not None]
            if found:
                # Each slice returns its first hit; a smaller hit in another
                # slice may lie beyond that slice's hit, so take the minimum.
                return min(found)
            base += processes * batch


def do_pow(obj_without_nonce, trials=NETWORK_TRIALS, extra=NETWORK_EXTRA,
           now=None):
    """Returns the object with a nonce that meets the given difficulty."""
    if now is None:
        now = int(time.time())
    expires = struct.unpack(">q", obj_without_nonce[:8])[0]
    target = pow_target(len(obj_without_nonce) + 8, expires - now, trials,
                        extra)
    nonce = find_nonce(sha512(obj_without_nonce), target)
    return struct.pack(">Q", nonce) + obj_without_nonce


# --- Base58 and addresses -----------------------------------------------------

ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def base58_encode(data):
    value = int.from_bytes(data, "big")
    out = ""
    while value:
        value, digit = divmod(value, 58)
        out = ALPHABET[digit] + out
    return out


def base58_decode(text):
    value = 0
    for ch in text:
        digit = ALPHABET.find(ch)
        if digit < 0:
            raise ValueError(f"not Base58: {ch!r}")
        value = value * 58 + digit
    return value.to_bytes((value.bit_length() + 7) // 8, "big")


def encode_address(version, stream, ripe):
    assert len(ripe) == 20
    if version >= 4:
        stripped = ripe.lstrip(b"\x00")
    else:
        stripped = ripe[2:] if ripe[:2] == b"\x00\x00" else (
            ripe[1:] if ripe[:1] == b"\x00" else ripe)
    body = var_int(version) + var_int(stream) + stripped
    return "BM-" + base58_encode(body + double_sha512(body)[:4])


def decode_address(text):
    """Returns (version, stream, 20-byte ripe); raises ValueError."""
    if text.startswith("BM-"):
        text = text[3:]
    raw = base58_decode(text)
    if len(raw) < 6 or double_sha512(raw[:-4])[:4] != raw[-4:]:
        raise ValueError("bad address checksum")
    version, pos = read_var_int(raw[:-4])
    stream, pos = read_var_int(raw[:-4], pos)
    ripe = raw[pos:-4]
    if len(ripe) > 20:
        raise ValueError("ripe too long")
    return version, stream, ripe.rjust(20, b"\x00")


def address_tag(version, stream, ripe):
    """Returns (tag private key, tag) of an address."""
    h = double_sha512(var_int(version) + var_int(stream) + ripe)
    return h[:32], h[32:]


def ripe_of_keys(public_signing65, public_encryption65):
    return address_hash(public_signing65 + public_encryption65)


def wif_encode(private32):
    raw = b"\x80" + private32
    check = hashlib.sha256(hashlib.sha256(raw).digest()).digest()[:4]
    return base58_encode(raw + check)


def wif_decode(text):
    raw = base58_decode(text).rjust(37, b"\x00")
    check = hashlib.sha256(hashlib.sha256(raw[:33]).digest()).digest()[:4]
    if raw[0] != 0x80 or check != raw[33:]:
        raise ValueError("bad WIF")
    return raw[1:33]


# --- Keys, ECIES and signatures ----------------------------------------------


def private_key(private32):
    return ec.derive_private_key(int.from_bytes(private32, "big"), CURVE)


def public_key_bytes(private32):
    """The 65-byte uncompressed public key of a private key."""
    numbers = private_key(private32).public_key().public_numbers()
    return b"\x04" + numbers.x.to_bytes(32, "big") + numbers.y.to_bytes(
        32, "big")


def load_public_key(public65):
    return ec.EllipticCurvePublicKey.from_encoded_point(CURVE, public65)


def ecdh_keys(private32, public65):
    shared = private_key(private32).exchange(ec.ECDH(),
                                             load_public_key(public65))
    digest = sha512(shared)
    return digest[:32], digest[32:]


def _minimal(value32):
    return value32.lstrip(b"\x00") or b"\x00"


def ecies_encrypt(public65, plaintext, ephemeral32=None, iv=None):
    ephemeral32 = ephemeral32 or os.urandom(32)
    iv = iv or os.urandom(16)
    cipher_key, mac_key = ecdh_keys(ephemeral32, public65)
    eph = public_key_bytes(ephemeral32)
    x, y = _minimal(eph[1:33]), _minimal(eph[33:])
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plaintext) + padder.finalize()
    enc = Cipher(algorithms.AES(cipher_key), modes.CBC(iv)).encryptor()
    ciphertext = enc.update(padded) + enc.finalize()
    body = (iv + struct.pack(">HH", CURVE_TYPE, len(x)) + x +
            struct.pack(">H", len(y)) + y + ciphertext)
    return body + hmac.new(mac_key, body, hashlib.sha256).digest()


def ecies_decrypt(private32, payload):
    """Raises ProtocolError on anything malformed or a wrong key."""
    if len(payload) < 16 + 6 + 32:
        raise ProtocolError("ECIES payload too short")
    iv = payload[:16]
    curve, xlen = struct.unpack_from(">HH", payload, 16)
    if curve != CURVE_TYPE:
        raise ProtocolError(f"curve type {curve}")
    x, pos = read_exact(payload, 20, xlen, "ECIES X")
    raw, pos = read_exact(payload, pos, 2, "ECIES Y length")
    y, pos = read_exact(payload, pos, struct.unpack(">H", raw)[0], "ECIES Y")
    if len(payload) - pos < 32 or len(x) > 32 or len(y) > 32:
        raise ProtocolError("ECIES payload malformed")
    eph = b"\x04" + x.rjust(32, b"\x00") + y.rjust(32, b"\x00")
    try:
        cipher_key, mac_key = ecdh_keys(private32, eph)
    except ValueError as exc:
        raise ProtocolError("ECIES point not on the curve") from exc
    mac = hmac.new(mac_key, payload[:-32], hashlib.sha256).digest()
    if not hmac.compare_digest(mac, payload[-32:]):
        raise ProtocolError("ECIES MAC mismatch")
    dec = Cipher(algorithms.AES(cipher_key), modes.CBC(iv)).decryptor()
    padded = dec.update(payload[pos:-32]) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    try:
        return unpadder.update(padded) + unpadder.finalize()
    except ValueError as exc:
        raise ProtocolError("ECIES padding") from exc


def sign(private32, data, digest=hashes.SHA1):
    """DER ECDSA signature over the SHA-1 (by default) digest of data."""
    return private_key(private32).sign(data, ec.ECDSA(digest()))


def verify(public65, data, signature, digest=hashes.SHA1):
    try:
        load_public_key(public65).verify(signature, data, ec.ECDSA(digest()))
        return True
    except (InvalidSignature, ValueError):
        return False


class Identity:
    """A key pair set of one Bitmessage address, with private parts."""

    def __init__(self, signing32=None, encryption32=None, version=4, stream=1,
                 trials=NETWORK_TRIALS, extra=NETWORK_EXTRA):
        self.signing = signing32 or os.urandom(32)
        self.encryption = encryption32 or os.urandom(32)
        self.version, self.stream = version, stream
        self.trials, self.extra = trials, extra
        self.pub_signing = public_key_bytes(self.signing)
        self.pub_encryption = public_key_bytes(self.encryption)
        self.ripe = ripe_of_keys(self.pub_signing, self.pub_encryption)
        self.address = encode_address(version, stream, self.ripe)
        self.tag_private, self.tag = address_tag(version, stream, self.ripe)


# --- pubkey objects -----------------------------------------------------------


def pubkey_body(identity, behaviours=1):
    body = (struct.pack(">I", behaviours) + identity.pub_signing[1:] +
            identity.pub_encryption[1:])
    if identity.version >= 3:
        body += var_int(identity.trials) + var_int(identity.extra)
    return body


def build_pubkey(identity, expires, digest=hashes.SHA1):
    """A pubkey object (v3 or v4) without proof of work (nonce 0)."""
    header = object_header(expires, OBJECT_PUBKEY, identity.version,
                           identity.stream)
    body = pubkey_body(identity)
    if identity.version == 3:
        sig = sign(identity.signing, header[8:] + body, digest)
        return header + body + var_str(sig)
    signed = header[8:] + identity.tag + body
    plain = body + var_str(sign(identity.signing, signed, digest))
    tag_public = public_key_bytes(identity.tag_private)
    return header + identity.tag + ecies_encrypt(tag_public, plain)


def parse_pubkey(obj, address_text=None):
    """Parses a pubkey object; v4 needs the address to decrypt it.

    Returns a dict with the keys in 65-byte form, the difficulty, whether the
    signature verified with a SHA-1 digest (and with SHA-256) and the address
    the keys hash to. Raises ProtocolError for malformed objects."""
    head = parse_object_header(obj)
    if head["type"] != OBJECT_PUBKEY:
        raise ProtocolError("not a pubkey")
    pos = head["length"]
    result = {"header": head}
    if head["version"] == 4:
        if address_text is None:
            raise ProtocolError("a v4 pubkey needs its address")
        version, stream, ripe = decode_address(address_text)
        tag_private, tag = address_tag(version, stream, ripe)
        if obj[pos:pos + 32] != tag:
            raise ProtocolError("pubkey tag belongs to another address")
        result["tag"] = tag
        body = ecies_decrypt(tag_private, obj[pos + 32:])
        signed_prefix = obj[8:pos] + tag
    elif head["version"] in (2, 3):
        body = obj[pos:]
        signed_prefix = obj[8:pos]
    else:
        raise ProtocolError(f"pubkey version {head['version']}")
    if len(body) < 132:
        raise ProtocolError("pubkey body too short")
    result["behaviours"] = struct.unpack(">I", body[:4])[0]
    result["pub_signing"] = b"\x04" + body[4:68]
    result["pub_encryption"] = b"\x04" + body[68:132]
    if head["version"] == 2:
        result["trials"] = result["extra"] = 1000
    else:
        result["trials"], p = read_var_int(body, 132)
        result["extra"], p = read_var_int(body, p)
        signed = signed_prefix + body[:p]
        sig, end = read_var_str(body, p)
        if end != len(body):
            raise ProtocolError("bytes after the pubkey signature")
        result["signature"] = sig
        result["sig_sha1"] = verify(result["pub_signing"], signed, sig)
        result["sig_sha256"] = verify(result["pub_signing"], signed, sig,
                                      hashes.SHA256)
    ripe = ripe_of_keys(result["pub_signing"], result["pub_encryption"])
    result["address"] = encode_address(head["version"], head["stream"], ripe)
    return result


def build_getpubkey(address_text, expires):
    version, stream, ripe = decode_address(address_text)
    header = object_header(expires, OBJECT_GETPUBKEY, version, stream)
    wanted = address_tag(version, stream, ripe)[1] if version >= 4 else ripe
    return header + wanted


# --- msg objects --------------------------------------------------------------


def build_ack_object(ackdata, expires, stream=1):
    """The acknowledgement object a recipient will send back (no nonce)."""
    return object_header(expires, OBJECT_MSG, 1, stream) + ackdata


def sender_fields(sender, behaviours=1):
    """What msg and broadcast plaintexts begin with: the sender's address
    version and stream, behaviours, public keys and (version 3 on) its
    difficulty."""
    out = (var_int(sender.version) + var_int(sender.stream) +
           struct.pack(">I", behaviours) + sender.pub_signing[1:] +
           sender.pub_encryption[1:])
    if sender.version >= 3:
        out += var_int(sender.trials) + var_int(sender.extra)
    return out


def read_sender_fields(plain, r):
    """Reads what sender_fields writes into r; returns the position after
    it."""
    r["sender_version"], p = read_var_int(plain)
    r["sender_stream"], p = read_var_int(plain, p)
    raw, p = read_exact(plain, p, 132, "sender keys")
    r["behaviours"] = struct.unpack(">I", raw[:4])[0]
    r["pub_signing"] = b"\x04" + raw[4:68]
    r["pub_encryption"] = b"\x04" + raw[68:132]
    if r["sender_version"] >= 3:
        r["trials"], p = read_var_int(plain, p)
        r["extra"], p = read_var_int(plain, p)
    else:
        r["trials"] = r["extra"] = NETWORK_TRIALS
    return p


def msg_plaintext(sender, recipient_ripe, message, ack_command=b"",
                  encoding=2):
    """The unsigned part of a msg plaintext (up to and including the ack)."""
    return (sender_fields(sender) + recipient_ripe + var_int(encoding) +
            var_str(message) + var_str(ack_command))


def build_msg(sender, recipient_pub_encryption65, recipient_ripe, message,
              expires, ack_command=b"", stream=1, encoding=2,
              digest=hashes.SHA1):
    """A signed, encrypted msg object without proof of work (nonce 0)."""
    header = object_header(expires, OBJECT_MSG, 1, stream)
    plain = msg_plaintext(sender, recipient_ripe, message, ack_command,
                          encoding)
    sig = sign(sender.signing, header[8:] + plain, digest)
    return header + ecies_encrypt(recipient_pub_encryption65,
                                  plain + var_str(sig))


def parse_msg(obj, identity):
    """Decrypts and parses a msg object with the recipient's identity."""
    head = parse_object_header(obj)
    if head["type"] != OBJECT_MSG:
        raise ProtocolError("not a msg")
    plain = ecies_decrypt(identity.encryption, obj[head["length"]:])
    r = {"header": head}
    p = read_sender_fields(plain, r)
    r["destination_ripe"], p = read_exact(plain, p, 20, "destination ripe")
    r["encoding"], p = read_var_int(plain, p)
    r["message"], p = read_var_str(plain, p)
    r["ack"], p = read_var_str(plain, p)
    signed = obj[8:head["length"]] + plain[:p]
    r["signature"], end = read_var_str(plain, p)
    if end != len(plain):
        raise ProtocolError("bytes after the msg signature")
    r["sig_sha1"] = verify(r["pub_signing"], signed, r["signature"])
    r["sender_address"] = encode_address(
        r["sender_version"], r["sender_stream"],
        ripe_of_keys(r["pub_signing"], r["pub_encryption"]))
    return r


# --- broadcast objects --------------------------------------------------------


def broadcast_key(version, stream, ripe):
    """Returns (private key, tag) that broadcasts of an address use: for
    versions 2 and 3 the first half of one SHA-512 and no tag, from version
    4 on the address's tag key and tag."""
    if version >= 4:
        return address_tag(version, stream, ripe)
    return sha512(var_int(version) + var_int(stream) + ripe)[:32], None


def broadcast_plaintext(sender, message, encoding=2, behaviours=1):
    """The signed part of a decrypted broadcast, up to the message's end."""
    return (sender_fields(sender, behaviours) + var_int(encoding) +
            var_str(message))


def build_broadcast(sender, message, expires, digest=hashes.SHA256,
                    encoding=2, plaintext=None, broadcast_version=None,
                    signing=None):
    """A signed broadcast object of the sender without proof of work (nonce
    0): version 5 for version 4 addresses, 4 for older ones. For broadcasts
    that must be refused, `plaintext` replaces the signed part (signed all
    the same) and `signing` the sender's private signing key."""
    if broadcast_version is None:
        broadcast_version = 5 if sender.version >= 4 else 4
    header = object_header(expires, OBJECT_BROADCAST, broadcast_version,
                           sender.stream)
    private, tag = broadcast_key(sender.version, sender.stream, sender.ripe)
    if broadcast_version >= 5:
        header += tag
    if plaintext is None:
        plaintext = broadcast_plaintext(sender, message, encoding)
    sig = sign(signing or sender.signing, header[8:] + plaintext, digest)
    return header + ecies_encrypt(public_key_bytes(private),
                                  plaintext + var_str(sig))


def parse_broadcast(obj, address_text):
    """Decrypts, parses and checks a broadcast of the subscribed address.

    Returns a dict with the sender's fields, the message, which digests the
    signature verifies with (sig_sha1, sig_sha256) and the address the keys
    hash to. Raises ProtocolError for a malformed object, one encrypted to
    another address, or one whose sender's keys are not the address's."""
    head = parse_object_header(obj)
    if head["type"] != OBJECT_BROADCAST:
        raise ProtocolError("not a broadcast")
    version, stream, ripe = decode_address(address_text)
    private, tag = broadcast_key(version, stream, ripe)
    pos = head["length"]
    r = {"header": head}
    if head["version"] == 5:
        r["tag"], pos = read_exact(obj, pos, 32, "broadcast tag")
        if version < 4 or r["tag"] != tag:
            raise ProtocolError("broadcast tag belongs to another address")
    elif head["version"] != 4 or version >= 4:
        raise ProtocolError(f"broadcast version {head['version']} from a "
                            f"version {version} address")
    plain = ecies_decrypt(private, obj[pos:])
    p = read_sender_fields(plain, r)
    r["encoding"], p = read_var_int(plain, p)
    r["message"], p = read_var_str(plain, p)
    signed = obj[8:pos] + plain[:p]
    r["signature"], end = read_var_str(plain, p)
    if end != len(plain):
        raise ProtocolError("bytes after the broadcast signature")
    r["sig_sha1"] = verify(r["pub_signing"], signed, r["signature"])
    r["sig_sha256"] = verify(r["pub_signing"], signed, r["signature"],
                             hashes.SHA256)
    r["sender_ripe"] = ripe_of_keys(r["pub_signing"], r["pub_encryption"])
    r["sender_address"] = encode_address(
        r["sender_version"], r["sender_stream"], r["sender_ripe"])
    if (r["sender_version"], r["sender_stream"], r["sender_ripe"]) != \
            (version, stream, ripe):
        raise ProtocolError(f"broadcast of {address_text} signed by "
                            f"{r['sender_address']}")
    return r


# --- Chans --------------------------------------------------------------------


def chan_identity(passphrase):
    """The identity every member of the chan derives from its passphrase:
    the first pair of keys, n = 0, 2, 4, ..., whose ripe starts with a zero
    byte; the address is version 4, stream 1."""
    if isinstance(passphrase, str):
        passphrase = passphrase.encode()
    n = 0
    while True:
        signing = sha512(passphrase + var_int(n))[:32]
        encryption = sha512(passphrase + var_int(n + 1))[:32]
        ripe = ripe_of_keys(public_key_bytes(signing),
                            public_key_bytes(encryption))
        if ripe[0] == 0:
            ident = Identity(signing, encryption)
            ident.chan_nonce = n
            return ident
        n += 2


# --- A connection to a peer ---------------------------------------------------


class Peer:
    """One TCP connection speaking the Bitmessage protocol.

    Every received command is framed and checked; a framing fault raises
    ProtocolError. `log` keeps the names of all received commands in order.
    """

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.pending = []
        self.log = []
        self.closed = False
        self.announced = set()  # every hash seen in an inv
        self.nonce = struct.unpack(">Q", os.urandom(8))[0]

    @classmethod
    def connect(cls, port, host="127.0.0.1", timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                return cls(socket.create_connection((host, port), timeout=2))
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def send(self, command, payload=b""):
        self.sock.sendall(frame(command, payload))

    def send_raw(self, data):
        self.sock.sendall(data)

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return False
        ready, _, _ = select.select([self.sock], [], [], remaining)
        if not ready:
            return False
        try:
            data = self.sock.recv(65536)
        except (ConnectionResetError, ConnectionAbortedError):
            data = b""
        if not data:
            self.closed = True
            return False
        self.buf += data
        for command in split_commands(self.buf):
            self.log.append(command[0])
            if command[0] == "inv":
                self.announced.update(parse_hash_list(command[1]))
            self.pending.append(command)
        return True

    def recv(self, timeout=10.0):
        """The next command as (name, payload), or None on timeout or close."""
        deadline = time.monotonic() + timeout
        while not self.pending:
            if self.closed or not self._fill(deadline):
                return None
        return self.pending.pop(0)

    def expect(self, name, timeout=10.0, answer_ping=True):
        """Waits for a command of that name and returns its payload (None on
        timeout or close); other commands are dropped, pings answered."""
        deadline = time.monotonic() + timeout
        while True:
            command = self.recv(max(0.0, deadline - time.monotonic()))
            if command is None:
                return None
            if command[0] == "ping" and answer_ping and name != "ping":
                self.send("pong")
            if command[0] == name:
                return command[1]

    def wait_closed(self, timeout=10.0):
        """True when the other side closes the connection in time."""
        deadline = time.monotonic() + timeout
        while not self.closed:
            self.pending.clear()
            if not self._fill(deadline) and not self.closed:
                return False
        return True

    def sync(self, timeout=10.0):
        """Sends a ping and returns every command received before its pong.

        The other side answers commands in order, so whatever it would send
        in reply to our earlier commands arrives before the pong."""
        self.send("ping")
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            command = self.recv(max(0.0, deadline - time.monotonic()))
            if command is None:
                raise ProtocolError(f"no pong; got {[c[0] for c in seen]}")
            if command[0] == "pong":
                return seen
            seen.append(command)

    def offer(self, obj, timeout=10.0):
        """Announces an object; returns True when it was requested (and then
        sends it), False when the other side did not ask for it."""
        wanted = inventory_hash(obj)
        self.send("inv", hash_list([wanted]))
        for name, payload in self.sync(timeout):
            if name == "getdata" and wanted in parse_hash_list(payload):
                self.send("object", obj)
                return True
        return False

    def fetch(self, wanted, timeout=10.0, poll=1.0):
        """Asks for an object by hash until it arrives; returns its bytes or
        None. Requests for objects the node lacks go unanswered."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.send("getdata", hash_list([wanted]))
            for name, payload in self.sync(timeout):
                if name == "object" and inventory_hash(payload) == wanted:
                    return payload
            time.sleep(poll)
        return None

    def wait_inv(self, accept, timeout=10.0):
        """Waits until an inv has announced a hash for which accept(hash)
        is true (earlier announcements count too); returns that hash."""
        deadline = time.monotonic() + timeout
        while True:
            for h in self.announced:
                if accept(h):
                    return h
            remaining = deadline - time.monotonic()
            if remaining <= 0 or self.closed:
                return None
            self.recv(min(remaining, 0.5))

    def hello(self, local_port, remote_port, user_agent="/bmpeer:1.0/"):
        """Sends our version as the connecting side."""
        self.send("version", version_payload(
            self.nonce, ipv4_host("127.0.0.1"), remote_port, local_port,
            user_agent))

    def handshake_outgoing(self, remote_port, local_port=8444, timeout=10.0):
        """We connected: version →, ← verack, ← version, verack →."""
        self.hello(local_port, remote_port)
        first = self.recv(timeout)
        second = self.recv(timeout)
        order = [c[0] if c else None for c in (first, second)]
        if order != ["verack", "version"]:
            raise ProtocolError(f"handshake answered with {order}")
        self.send("verack")
        return parse_version(second[1])


class Listener:
    """A loopback listen socket for peers that connect to us."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]

    def accept(self, timeout=10.0):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return None
        conn, _ = self.sock.accept()
        return Peer(conn)

    def close(self):
        self.sock.close()
