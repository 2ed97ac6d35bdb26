"""The independent test peer checked against values published by the network,
so that the conformance scenarios rest on something other than vossel."""

import struct
import time

import pytest

import bmpeer

SAMPLE = {
    "private_signing": "93d0b61371a54b53df143b954035d612f8efa8a3ed1cf842c2186bfd8f876665",
    "public_signing": "044a367f049ec16cb6b6118eb734a9962d10b8db59c890cd08f210c43ff08bdf09d16f502ca26cd0713f38988a1237f1fc8fa07b15653c996dc4013af6d15505ce",
    "private_encryption": "4b0b73a54e19b059dc274ab69df095fe699f43b17397bca26fdf40f4d7400a3a",
    "public_encryption": "044597d59177fc1d89555d38915f581b5ff2286b39d022ca0283d2bdd5c36be5d3ce7b9b97792327851a562752e4b79475d1f51f5a71352482b241227f45ed36a9",
    "ripe": "003cd097eb7f35c87b5dc8b4538c22cb55312a9f",
    "addresses": {2: "BM-onkVu1KKL2UaUss5Upg9vXmqd3esTmV79",
                  3: "BM-2D8MV1Jc2WVMPv1x6u9ze3oZU8Jbc63RY8",
                  4: "BM-2cTxU7btjgxEDMA38KVK8B5M6dZYNgaeF5"},
    "v4_tag_private": "9aa9056c213ecb9f3de83644dea431525e146e88a9ccaf07efc0bfcf08e653ee",
    "v4_tag": "e8333f00c3f31be2f8e2e69e09865b06da1ead908ce2e625abd8ccc8f09cbb4f",
}

CHAN = {
    "signing_wif": "5K42shDERM5g7Kbi3JT5vsAWpXMqRhWZpX835M2pdSoqQQpJMYm",
    "private_signing": "a2e8b841a531c1c558ee0680c396789c7a2ea3ac4795ae3f000caf9fe367d144",
    "encryption_wif": "5HwugVWm31gnxtoYcvcK7oywH2ezYTh6Y4tzRxsndAeMi6NHqpA",
    "private_encryption": "114ec0e2dca24a826a0eed064b0405b0ac148abc3b1d52729697f4d7b873fdc6",
    "ripe": "00ce9a3d342173384ee4750a48f913049e466605",
    "address": "BM-2cWy7cvHoq3f1rYMerRJp8PT653jjSuEdY",
}

DOUBLE_SHA512_HELLO = "0592a10584ffabf96539f3d780d776828c67da1ab5b169e9e8aed838aaecc9ed36d49ff1423c55f019e050c66c6324f53588be88894fef4dcffdb74b98e2b200"


def test_hashes_and_var_ints():
    assert bmpeer.double_sha512(b"hello").hex() == DOUBLE_SHA512_HELLO
    assert bmpeer.address_hash(b"hello").hex() == \
        "79a324faeebcbf9849f310545ed531556882487e"
    cases = [(0, "00"), (42, "2a"), (252, "fc"), (253, "fd00fd"),
             (65535, "fdffff"), (100500, "fe00018894"),
             (4294967295, "feffffffff"), (4294967296, "ff0000000100000000"),
             (18446744073709551615, "ffffffffffffffffff")]
    for value, encoded in cases:
        assert bmpeer.var_int(value).hex() == encoded
        assert bmpeer.read_var_int(bytes.fromhex(encoded)) == \
            (value, len(encoded) // 2)
    # A longer form than needed is still read; a truncated one is refused.
    assert bmpeer.read_var_int(bytes.fromhex("fd0005")) == (5, 3)
    with pytest.raises(bmpeer.ProtocolError):
        bmpeer.read_var_int(bytes.fromhex("fe0000"))
    assert bmpeer.ipv4_host("191.168.1.1").hex() == \
        "00000000000000000000ffffbfa80101"


def test_command_framing_and_checks():
    assert bmpeer.frame("verack").hex() == (
        "e9beb4d9" + b"verack".hex() + "00" * 6 + "00000000" + "cf83e135")
    buf = bytearray(bmpeer.frame("ping") + bmpeer.frame("inv", b"\x00"))
    buf += bmpeer.frame("object", b"x" * 10)[:30]
    assert bmpeer.split_commands(buf) == [("ping", b""), ("inv", b"\x00")]
    assert len(buf) == 30  # the incomplete command waits
    good = bmpeer.frame("ping")
    bad = {
        "magic": b"\x00" + good[1:],
        "name": good[:4] + b"ping\x00x" + b"\x00" * 6 + good[16:],
        "checksum": good[:20] + b"\x00\x00\x00\x00",
        "length": good[:16] + struct.pack(">I", 128 * 1024 * 1024 + 1) +
        good[20:],
    }
    for what, data in bad.items():
        with pytest.raises(bmpeer.ProtocolError):
            bmpeer.split_commands(bytearray(data))
    assert bmpeer.check_command_name(b"inv" + b"\x00" * 9)
    assert not bmpeer.check_command_name(b"x" * 12)


def test_keys_addresses_and_tags():
    signing = bytes.fromhex(SAMPLE["private_signing"])
    encryption = bytes.fromhex(SAMPLE["private_encryption"])
    assert bmpeer.public_key_bytes(signing).hex() == SAMPLE["public_signing"]
    assert bmpeer.public_key_bytes(encryption).hex() == \
        SAMPLE["public_encryption"]
    for version, text in SAMPLE["addresses"].items():
        ident = bmpeer.Identity(signing, encryption, version=version)
        assert ident.ripe.hex() == SAMPLE["ripe"]
        assert ident.address == text
        assert bmpeer.decode_address(text) == \
            (version, 1, bytes.fromhex(SAMPLE["ripe"]))
    tag_private, tag = bmpeer.address_tag(4, 1, bytes.fromhex(SAMPLE["ripe"]))
    assert tag_private.hex() == SAMPLE["v4_tag_private"]
    assert tag.hex() == SAMPLE["v4_tag"]

    chan = bmpeer.Identity(bmpeer.wif_decode(CHAN["signing_wif"]),
                           bmpeer.wif_decode(CHAN["encryption_wif"]))
    assert chan.signing.hex() == CHAN["private_signing"]
    assert chan.encryption.hex() == CHAN["private_encryption"]
    assert chan.ripe.hex() == CHAN["ripe"]
    assert chan.address == CHAN["address"]
    for key, wif in [
            ("0c28fca386c7a227600b2fe50b7cae11ec86d3bf1fbe471be89827e19d72aa1d",
             "5HueCGU8rMjxEXxiPuD5BDku4MkFqeZyd4dZ1jvhTVqvbTLvyTJ"),
            ("dda35a1488fb97b6eb3fe6e9ef2a25814e396fb5dc295fe994b96789b21a0398",
             "5KVu2eFeFX6pZnypjgLpu8cgdHKDhMZxzPfWi3CjdE9jHPpKoTV")]:
        assert bmpeer.wif_encode(bytes.fromhex(key)) == wif
        assert bmpeer.wif_decode(wif).hex() == key


@pytest.mark.parametrize("text,version,ripe", [
    ("BM-2cV9RshwouuVKWLBoyH5cghj3kMfw5G7BJ", 4,
     "00766181a73862d290d52138fab4a1dfb1b10c11"),
    ("BM-2DBXxtaBSV37DsHjN978mRiMbX5rdKNvJ6", 3,
     "00d6cfc4f94aa8bee568985b6650029733726ed3"),
    ("BM-omXeTjutKWmYgQJjmoZjAG3u3NmaLEdZK", 2,
     "0001ab9677dd25c00eeec019fff20a8bbafbf4da"),
    ("BM-GtovgYdgs7qXPkoYaRgrLFuFKz1SFpsw", 3,
     "00007cc9baeeb5d1fa8fb41a6ae328b27be52255"),
])
def test_published_addresses_round_trip(text, version, ripe):
    assert bmpeer.decode_address(text) == (version, 1, bytes.fromhex(ripe))
    assert bmpeer.encode_address(version, 1, bytes.fromhex(ripe)) == text


def test_bad_address_checksum_is_refused():
    with pytest.raises(ValueError):
        bmpeer.decode_address("BM-2DBXxtaBSV37DsHjN978mRiMbX5rdKNvJ2")


def test_published_signatures_verify():
    public = bytes.fromhex(SAMPLE["public_signing"])
    digest = bytes.fromhex(DOUBLE_SHA512_HELLO)
    sha1_der = bytes.fromhex(
        "30460221008ad234687d1bdc259932e28ea6ee091b88b0900d8134902aa8c2fd7f0"
        "16b96ed022100dafb94e28322c2fa88878f9dcbf0c2d33270466ab3bbffaec3dca0"
        "a2d1ef9354")
    sha256_der = bytes.fromhex(
        "304402202302475351db6b822de15d922e29397541f10d8a19780ba2ca4a920b103"
        "5f07502205e5bba40d5f07a24c23a89ba5f01a3828371dfbb685dd5375fa1c29095"
        "fd232b")
    assert bmpeer.verify(public, digest, sha1_der)
    assert not bmpeer.verify(public, digest, sha256_der)
    assert bmpeer.verify(public, digest, sha256_der, bmpeer.hashes.SHA256)
    assert not bmpeer.verify(public, digest[:-1] + b"\x01", sha1_der)
    mine = bmpeer.sign(bytes.fromhex(SAMPLE["private_signing"]), digest)
    assert bmpeer.verify(public, digest, mine)


def test_ecies_known_answer_and_failures():
    recipient = bytes.fromhex(
        "0409d4e5c0ab3d25fe048c64c9da1a242c7f19417e9517cd266950d72c755713585"
        "c6178e97fe092fc897c9a1f1720d5770ae8eaad2fa8fcbd08e9324a5dde1857")
    ephemeral = bytes.fromhex(
        "5be6facd941b76e9d3ead03029fbdb6b6e0809293f7fb197d0c51f84e96b8ba4")
    iv = bytes.fromhex("bddb7c2829b08038753084a2f3991681")
    keys = bmpeer.ecdh_keys(ephemeral, recipient)
    assert keys[0].hex() == \
        "170543828267867105263d4828efff82d9d59cbf08743b696bcc5d69fa1897b4"
    assert keys[1].hex() == \
        "f83f1e9cc5d6b8448d39dc6a9d5f5b7f460e4a78e9286ee8d91ce1660a53eacd"
    payload = bmpeer.ecies_encrypt(
        recipient, b"The quick brown fox jumps over the lazy dog.",
        ephemeral, iv)
    eph_pub = bytes.fromhex(
        "040293213dcf1388b61c2ae5cf80fee6ffffc049a2f9fe7365fe3867813ca81292"
        "df94686c6afb565ac6149b153d61b3b287ee2c7f997c14238796c12b43a3865a")
    assert payload[:16] == iv
    assert payload[16:86] == (b"\x02\xca\x00\x20" + eph_pub[1:33] +
                              b"\x00\x20" + eph_pub[33:])
    assert payload[86:-32].hex() == (
        "64203d5b24688e2547bba345fa139a5a1d962220d4d48a0cf3b1572c0d95b616"
        "43a6f9a0d75af7eacc1bd957147bf723")
    assert payload[-32:].hex() == \
        "f2526d61b4851fb23409863826fd206165edc021368c7946571cead69046e619"

    ident = bmpeer.Identity()
    sealed = bmpeer.ecies_encrypt(ident.pub_encryption, b"secret")
    assert bmpeer.ecies_decrypt(ident.encryption, sealed) == b"secret"
    corrupt = [sealed[:-1] + bytes([sealed[-1] ^ 1]),  # MAC
               sealed[:16] + b"\x02\xcb" + sealed[18:],  # curve type
               sealed[:18] + b"\xff\xff" + sealed[20:],  # X length
               sealed[:22]]
    for data in corrupt:
        with pytest.raises(bmpeer.ProtocolError):
            bmpeer.ecies_decrypt(ident.encryption, data)
    with pytest.raises(bmpeer.ProtocolError):
        bmpeer.ecies_decrypt(bmpeer.Identity().encryption, sealed)


def test_pow_targets_and_search():
    for length, ttl, target in [(3402, 432000, 551983724040),
                                (100, 10000, 14559387587773),
                                (24, 30, 18014398509481),
                                (563421, 2419200, 862017809)]:
        assert bmpeer.pow_target(length, ttl) == target
    assert bmpeer.pow_target(100, 0) == (1 << 64) // (1000 * 1100)
    # An expired object's target wraps to almost nothing.
    assert bmpeer.pow_target(100, -60) < 1000
    for initial, target, nonce in [
            ("11d7d735e16c0915ae5423e81fd9942ae56e33a220a6883623432e405fc892ec"
             "b58424951f8cf3def7a575fbe4951dd0cc8d589c14d8eea33ef3de56316a1543",
             95074205888550, 439479),
            ("42c4351c941e532bdf8b792212d8bfa9c12352d17ae7463b33159891f1148410"
             "19d5b2b304124c6e6fe17a84c030b8e69cd5b2f49d80985a0386c6e9b4955198",
             46551748204442, 17070)]:
        assert bmpeer.find_nonce(bytes.fromhex(initial), target) == nonce


def test_objects_round_trip_with_signatures():
    now = int(time.time())
    alice = bmpeer.Identity(version=4)
    bob = bmpeer.Identity(version=3, trials=2000)
    for ident in (alice, bob):
        obj = bmpeer.build_pubkey(ident, now + 600)
        parsed = bmpeer.parse_pubkey(obj, ident.address)
        assert parsed["address"] == ident.address
        assert parsed["sig_sha1"] and not parsed["sig_sha256"]
        assert (parsed["trials"], parsed["extra"]) == (ident.trials, 1000)
        # Any change to the signed part breaks the signature.
        tampered = obj[:8] + struct.pack(">q", now + 601) + obj[16:]
        if ident.version == 3:
            assert not bmpeer.parse_pubkey(tampered)["sig_sha1"]
    with pytest.raises(bmpeer.ProtocolError):
        bmpeer.parse_pubkey(bmpeer.build_pubkey(alice, now + 600),
                            bob.address)

    ack = bmpeer.frame("object", bmpeer.build_ack_object(b"a" * 32, now + 600))
    obj = bmpeer.build_msg(alice, bob.pub_encryption, bob.ripe,
                           b"Subject:Hi\nBody:there", now + 600, ack)
    msg = bmpeer.parse_msg(obj, bob)
    assert msg["sender_address"] == alice.address
    assert msg["destination_ripe"] == bob.ripe
    assert (msg["message"], msg["ack"]) == (b"Subject:Hi\nBody:there", ack)
    assert msg["sig_sha1"]
    with pytest.raises(bmpeer.ProtocolError):
        bmpeer.parse_msg(obj, alice)

    small = bmpeer.do_pow(bmpeer.build_ack_object(b"b" * 32, now + 60)[8:],
                          now=now)
    assert bmpeer.pow_check(small, now=now)
    assert not bmpeer.pow_check(small, now=now + 120)  # expired by then


def test_version_payload_round_trip():
    payload = bmpeer.version_payload(
        0x1122334455667788, bmpeer.ipv4_host("127.0.0.1"), 8444, 9000,
        "/x:1/", streams=(1, 2), timestamp=1234)
    v = bmpeer.parse_version(payload + b"extra")
    assert (v["protocol"], v["services"], v["timestamp"]) == (3, 1, 1234)
    assert (v["host_recv"], v["port_recv"]) == \
        (bmpeer.ipv4_host("127.0.0.1"), 8444)
    assert (v["host_from"], v["port_from"]) == (b"\x00" * 16, 9000)
    assert v["nonce"] == 0x1122334455667788
    assert (v["user_agent"], v["streams"]) == (b"/x:1/", [1, 2])
    assert v["length"] == len(payload)
