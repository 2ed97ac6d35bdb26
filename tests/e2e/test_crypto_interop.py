"""Cross-check of vossel's addresses, keys and ECIES payloads against an
independent implementation built from Python's cryptography package and
hashlib: the ECIES side here, the address side shared with the Python peer
(bmpeer). vossel's side runs as a case of the unit-test binary that answers
requests through an exchange directory."""

import hashlib
import hmac
import os
import pathlib
import secrets
import subprocess

import pytest
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from bmpeer import (CURVE_TYPE, address_tag, base58_decode, base58_encode,
                    encode_address, ripe_of_keys, sha512)


def unit_test_binary():
    path = pathlib.Path(os.environ["VOSSEL"]).parent / "vossel-tests"
    if not path.exists():
        pytest.fail(f"unit-test binary not found beside the executable: {path}")
    return path


def exchange(tmp_path, requests):
    """Sends request lines to vossel, returns its response lines."""
    (tmp_path / "requests.txt").write_text("".join(r + "\n" for r in requests))
    env = dict(os.environ, VSL_CRYPTO_EXCHANGE_DIR=str(tmp_path))
    result = subprocess.run(
        [str(unit_test_binary()), "--gtest_filter=VslEccInterop.ExchangeDirectory"],
        env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    responses = (tmp_path / "responses.txt").read_text().splitlines()
    assert len(responses) == len(requests)
    return responses


def hexb(data):
    return data.hex() if data else "-"


def unhex(field):
    return b"" if field == "-" else bytes.fromhex(field)


# --- the independent implementation ---------------------------------------

def private_bytes(key):
    return key.private_numbers().private_value.to_bytes(32, "big")


def public_bytes(key):
    numbers = key.public_key().public_numbers()
    return b"\x04" + numbers.x.to_bytes(32, "big") + numbers.y.to_bytes(32, "big")


def key_from_bytes(data):
    return ec.derive_private_key(int.from_bytes(data, "big"), ec.SECP256K1())


def ecdh_keys(private_key, public_key):
    secret = private_key.exchange(ec.ECDH(), public_key)
    digest = sha512(secret)
    return digest[:32], digest[32:]


def public_key_from_bytes(data):
    return ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256K1(), data)


def coordinate(value, width=None):
    data = value.to_bytes(32, "big").lstrip(b"\x00") if width is None \
        else value.to_bytes(width, "big")
    return len(data).to_bytes(2, "big") + data


def encrypt(recipient_public, plaintext, ephemeral=None, width=None):
    ephemeral = ephemeral or ec.generate_private_key(ec.SECP256K1())
    cipher_key, mac_key = ecdh_keys(ephemeral, public_key_from_bytes(recipient_public))
    iv = secrets.token_bytes(16)
    numbers = ephemeral.public_key().public_numbers()
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plaintext) + padder.finalize()
    encryptor = Cipher(algorithms.AES(cipher_key), modes.CBC(iv)).encryptor()
    ciphertext = encryptor.update(padded) + encryptor.finalize()
    data = (iv + CURVE_TYPE.to_bytes(2, "big") + coordinate(numbers.x, width)
            + coordinate(numbers.y, width) + ciphertext)
    return data + hmac.new(mac_key, data, hashlib.sha256).digest()


def decrypt(private_key, payload):
    """Reads a payload strictly by its layout; the writer's coordinates must
    be minimal."""
    iv = payload[:16]
    assert int.from_bytes(payload[16:18], "big") == CURVE_TYPE
    pos = 18
    values = []
    for _ in range(2):
        length = int.from_bytes(payload[pos:pos + 2], "big")
        pos += 2
        data = payload[pos:pos + length]
        assert len(data) == length and length <= 32 and data[:1] != b"\x00"
        values.append(int.from_bytes(data, "big"))
        pos += length
    ephemeral = ec.EllipticCurvePublicNumbers(values[0], values[1], ec.SECP256K1()).public_key()
    cipher_key, mac_key = ecdh_keys(private_key, ephemeral)
    ciphertext, mac = payload[pos:-32], payload[-32:]
    assert len(ciphertext) % 16 == 0 and len(ciphertext) >= 16
    assert hmac.compare_digest(hmac.new(mac_key, payload[:-32], hashlib.sha256).digest(), mac)
    decryptor = Cipher(algorithms.AES(cipher_key), modes.CBC(iv)).decryptor()
    padded = decryptor.update(ciphertext) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize(), values


def key_with_short_x():
    while True:
        key = ec.generate_private_key(ec.SECP256K1())
        if key.public_key().public_numbers().x < 1 << 248:
            return key


# --- the checks ------------------------------------------------------------

PLAINTEXTS = [b"", b"a", b"sixteen bytes!!!", bytes(range(256)) * 4,
              "Grüße aus dem Netz".encode()]


def test_payloads_from_python_decrypt_in_vossel(tmp_path):
    recipient = ec.generate_private_key(ec.SECP256K1())
    other = ec.generate_private_key(ec.SECP256K1())
    public = public_bytes(recipient)
    cases = []  # (payload, key, expected plaintext or None)
    for plaintext in PLAINTEXTS:
        cases.append((encrypt(public, plaintext), recipient, plaintext))
    cases.append((encrypt(public, b"short X", key_with_short_x()), recipient, b"short X"))
    # Coordinates with leading zero bytes are still read.
    cases.append((encrypt(public, b"wide", width=34), recipient, b"wide"))

    good = encrypt(public, b"tampered")
    flipped_mac = good[:-1] + bytes([good[-1] ^ 1])
    flipped_curve = good[:17] + bytes([good[17] ^ 1]) + good[18:]
    cases += [(good, other, None), (flipped_mac, recipient, None),
              (flipped_curve, recipient, None), (good[:-33], recipient, None),
              (good[:40], recipient, None)]

    responses = exchange(tmp_path, [
        f"decrypt {private_bytes(key).hex()} {payload.hex()}"
        for payload, key, _ in cases])
    for (payload, _, expected), response in zip(cases, responses):
        if expected is None:
            assert response == "fail", payload.hex()
        else:
            assert response == f"ok {hexb(expected)}", payload.hex()


def test_payloads_from_vossel_decrypt_in_python(tmp_path):
    recipient = ec.generate_private_key(ec.SECP256K1())
    public = public_bytes(recipient)
    # Enough payloads that some ephemeral coordinate is likely to be short.
    plaintexts = PLAINTEXTS + [secrets.token_bytes(n) for n in range(1, 200, 3)]
    responses = exchange(tmp_path, [f"encrypt {public.hex()} {hexb(p)}" for p in plaintexts])
    ivs = set()
    for plaintext, response in zip(plaintexts, responses):
        status, payload = response.split(" ")
        assert status == "ok"
        payload = unhex(payload)
        got, _ = decrypt(recipient, payload)
        assert got == plaintext
        ivs.add(payload[:16])
    assert len(ivs) == len(plaintexts)


def test_keys_addresses_and_tags_match(tmp_path):
    cases = []
    for version, stream in [(2, 1), (3, 1), (4, 1), (4, 2), (3, 7)]:
        cases.append((ec.generate_private_key(ec.SECP256K1()),
                      ec.generate_private_key(ec.SECP256K1()), version, stream))
    # Ripes with a leading zero byte, where versions differ in what they
    # drop.
    signing = ec.generate_private_key(ec.SECP256K1())
    while True:
        encryption = ec.generate_private_key(ec.SECP256K1())
        if ripe_of_keys(public_bytes(signing), public_bytes(encryption))[0] == 0:
            break
    cases += [(signing, encryption, 3, 1), (signing, encryption, 4, 1)]

    responses = exchange(tmp_path, [
        f"key {private_bytes(s).hex()} {private_bytes(e).hex()} {v} {st}"
        for s, e, v, st in cases])
    expected_addresses = []
    for (s, e, version, stream), response in zip(cases, responses):
        fields = response.split(" ")
        assert fields[0] == "ok", response
        public_signing, public_encryption = public_bytes(s), public_bytes(e)
        ripe = ripe_of_keys(public_signing, public_encryption)
        tag_private_key, tag = address_tag(version, stream, ripe)
        text = encode_address(version, stream, ripe)
        assert fields[1:] == [text, ripe.hex(), tag.hex(), tag_private_key.hex(),
                              public_signing.hex(), public_encryption.hex()]
        expected_addresses.append((text, version, stream, ripe))

    # Python's texts decode in vossel, with and without the prefix; a
    # changed checksum does not.
    requests = []
    for text, _, _, _ in expected_addresses:
        requests += [f"decode {text}", f"decode {text[3:]}"]
    data = base58_decode(expected_addresses[0][0][3:])
    requests.append("decode BM-" + base58_encode(data[:-1] + bytes([data[-1] ^ 1])))
    responses = exchange(tmp_path, requests)
    for i, (_, version, stream, ripe) in enumerate(expected_addresses):
        assert responses[2 * i] == responses[2 * i + 1] == f"ok {version} {stream} {ripe.hex()}"
    assert responses[-1] == "fail"


def test_base58_matches(tmp_path):
    inputs = [b"", b"\x00", b"\x00\x01", b"\xff" * 26, b"\x80" + secrets.token_bytes(36)]
    inputs += [secrets.token_bytes(n) for n in range(1, 70, 7)]
    responses = exchange(tmp_path, [f"base58 {hexb(i)}" for i in inputs])
    for data, response in zip(inputs, responses):
        assert response == "ok " + base58_encode(data)
