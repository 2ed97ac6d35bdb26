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

# Broadcasts made by the network's reference client at difficulty 1000/1000,
# expired by now, with the subscribed address, the sender's private keys and
# what the object carries. Both were sent with the same text, subject and
# body, but for the version named at the subject's end.
REFERENCE_SUBJECT = "Rundfunk Grüße ✓ 日本 1797625969 "
REFERENCE_BODY = ("Broadcast body, UTF-8: äöü ß € ✓ 日本語\nsecond line\n" +
                  "x" * 300)
REFERENCE_BROADCASTS = {
    "v5": {
        "object": bytes.fromhex(
            "0000000000ece800000000006b2b31b7000000030501d62981dbe06f6be7"
            "aab631ae3ad711000c2cf512e8fb423b2e9d9bfafadc001433d1957a2f3a"
            "96bcf2d58357bb8bb1ec02ca002063ffab6343026091620e862e6ad69403"
            "c45295213f643a93a4251da9af56a9a60020fc5d5716e7c54fdb47e8ae62"
            "9d9abe01849332cd35e20a6c72a79ce6029f77db8bb7e6ab9b5fbd5b74c9"
            "2d37cf3bcdb35c7518f2f6a8f7bc7d1549790fecfc8cb52cc1bc02c276c4"
            "e8717e9753baa1196b53d0846bb26371174d2678c58873a200de9e67674d"
            "48448f36c86c8212376a8b9510e3735e82675734cd551632b6a89412af2c"
            "50511e46f04857e08d5df8ec1ad6112fe408c6ee349bffe4bf039c0178ff"
            "3e61ba3b67e3517ea34dd61943c5644667abc10ae2da702a9a56989dd9cb"
            "9c7c22a3b89cdde671f854d31be220e572fd30298310f3b9be7008862ded"
            "1440343700d30aa7474ed782342399292f49896d2c306a2b195a2e24387d"
            "d5ccbff4a9b571f5f51130646434f588bc5a7a9b60fda2caf22af798aaeb"
            "b35c075390af7434e19879635579f53a4556c681248c5d39a818085b27da"
            "07d9ff5c11a9a88af773e6a6b253374be8f5a280d7e6496a7520bf3cc54b"
            "cb3df91a36e1d89492de6a40cfd93ede7b69f520258fade1fe0d07d24249"
            "bda6048b8ae0ba54a2ec795471d669539a801fbe67365922c5120439286d"
            "4c5f51fa43d9abf4b40095482741aa44b37d3848eeb8b57ea11dc9e07c82"
            "98a67f8b250647e93c78d0ace0aedb041ec28d7e91400cc7ee4b16fe55d8"
            "0a6d872d0d88a16fad2c3ec7808fa3bf9e2456984c513dd5fcd879e48530"
            "fa5ed5af13e7727fe8778452cc11c2bf70ced2c709b661a78d5c4e80dbb1"
            "fa1311b27883020dff4ff6c38d23ad0efecab3f88f3f400ce027535b554c"
            "ec7f7cc21dacac7f7e3850231bfaf8f9a209cd00e51fd91db3ce9db83691"
            "c836f1deec62b4072001da45bef5f44b81751f55442354f0a1c1eaef2772"
            "af49fce94e09face7a8952b8a5bb20356ad74e61f188236f93349459316e"
            "9663f907201c94d78a7c69f33f5ddcc082ce3894901a0ef85ffd2f2fe436"
            "51a450648022e281bf2632857c8fcde86a25943ad41ed4fcc77343093b21"
            "6338"),
        "address": "BM-2cVHSkrXp35hbpw3wQHeQ3nXouLNvAPUnA",
        "signing_wif": "5JQcGFp8AKuqxnDrJdoaEzwnAdpLAeWXD5sbzxJyo5aS9iYbKHM",
        "encryption_wif": "5K1pBEdguwwrGQL4iXs65g17wXvYHZKBqENX3jGm3MA5rdTNtS1",
        "inventory_hash": "477613240055d477190c5bfb04ed8896"
                          "604dcc288b50e805f3b76f1c6304d54d",
        "ripe": "007d125706701dc66a0318b6a96776ed08177b42",
        "tag": "d62981dbe06f6be7aab631ae3ad71100"
               "0c2cf512e8fb423b2e9d9bfafadc0014",
        "expires": 1797992887,
        "signature": bytes.fromhex(
            "30440220294d12ea016041f41dc122318d8418d7bd8cc7d0cf18cbb0331d"
            "310d25a0be09022050d644d8414c780e04fc2e317151112e2a3394836611"
            "67b2aebd0fc0603d0097"),
        "subject_tail": "v4",
    },
    "v4": {
        "object": bytes.fromhex(
            "00000000000ba016000000006b2b31b900000003040151471202b41e75e5"
            "bc7b459457c6614902ca0020a7ed71308a07f55798d648539681b24dee50"
            "f9d5a47d3d22fd1e46dc04c708170020435453d966d5b39bed743a29ab1d"
            "e2fe6a1dd25d893837c053c6d1c92293ee77151a89120d1d54014ad1cb81"
            "28435154a6f920afe7fe6aa21df28aa3eb549a45336213b272f882534335"
            "eb28fe976e5d44293d75fab49fc6f9edd4155783a58d38ab2e51c9cbb30a"
            "b8b86f8d4517215f9f9a532621349ca9bca72b719eef3e9e59484dfc6674"
            "580dcd79c407434df086d8b96cc866bf3e2a451c9496f2700df8fdc50903"
            "5defe263a4e5a9e7834152ea6ba1b536852718d5d756cabde26a849b4699"
            "48d9ccfa4c3e59ebcaa955d1629a993dde956f40d853873eeed96eb95af1"
            "a25822e38c9ad73b90ea7fede6b6764d1b5c9f8f4944ffda51db7f6630be"
            "a445ae963b8c9d2532da5ad8c7cdf37625a93cab28c47fade04b3c6b97d8"
            "1bf37883543f56db5f3a1e143288edc90a3343b648587918f326cadbed08"
            "6de97f86f8b87b84b6f3c22780f481849dd3dbf38fb4dd150f7889a9a444"
            "5687cbd630c440a7dd684731780a9c17d6129e44b0eb607ff79f113420eb"
            "174ee4a4a9ad34f85fee399606602179834d318f3f144db1897b8f2bb955"
            "6214c8759573aaba1940ef53639327f854312833810f575941eaa34c3f94"
            "de4e42dfa66bbc08f4a8d05f6d1393c78e495c0f5e5311fd8d00a1d8edf8"
            "6bff5f49fe78ffab223bd8286b3928debb94e0c6ac442997702fc2b1fe64"
            "f49a2e6a9762be2b27ef8b82f372bda8f2080765212195e6d5509596ca6a"
            "706d56e8e38fbe4060f436c4b862036f77c4deae9ecbdfabbabe8f2067a6"
            "a78e05e39782e7d990043a7b47cfe2087a687eae01cddd911b97f89c77f7"
            "274221b8aa07b9648f1ab088e65034030c8d85a6ff527fdeb0bdeb53e2eb"
            "4843a0eb07aa3c05708a824fb66196a02e3f7ab2603dd04227e3422b8144"
            "08be29e107f86505bdf822a348dd98c9ce6e3614f1b24389b4669a265c0e"
            "4760b48d5406271c3dc7f52d01268808d0080aeb033bf4f73a5b932efa31"),
        "address": "BM-2DAaEPgzEJKUxadW3hujN8dDaMHgtxCoDw",
        "signing_wif": "5JVZu3vvGh76hrLuASk4YobzC9FQQwVWF5WBFRyyteh5zene5Fy",
        "encryption_wif": "5Jrd2hYuYEzciaot8TAA9bv9XxqwJ8orCoeZkiB1NoqRygwDiA9",
        "inventory_hash": "08282c90925b66c3de15d67fec3e8b23"
                          "9675e19d3408ae5ae2b5001e7e6bd705",
        "ripe": "00a849cbb30e77716c5dc930da73d10c2ef925a1",
        "tag": None,
        "expires": 1797992889,
        "signature": bytes.fromhex(
            "304502204a881acd91d577ba9d647fae4d836f45cbc6e0b88cb3171f8fe7"
            "7b171c2693ae0221009bca489ea81f4f78ee9d7bd7964940fada6ec10f13"
            "ff3bb2a2716e0c7b4bfa2b"),
        "subject_tail": "v3",
    },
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


@pytest.mark.parametrize("name", sorted(REFERENCE_BROADCASTS))
def test_reference_broadcasts_decrypt_and_verify(name):
    ref = REFERENCE_BROADCASTS[name]
    obj = ref["object"]
    assert bmpeer.inventory_hash(obj).hex() == ref["inventory_hash"]
    version, stream, ripe = bmpeer.decode_address(ref["address"])
    assert (version, ripe.hex()) == (int(name[1]) - 1, ref["ripe"])
    sender = bmpeer.Identity(bmpeer.wif_decode(ref["signing_wif"]),
                             bmpeer.wif_decode(ref["encryption_wif"]),
                             version=version)
    assert sender.address == ref["address"]
    tag = bmpeer.broadcast_key(version, stream, ripe)[1]
    assert (tag.hex() if tag else None) == ref["tag"]

    b = bmpeer.parse_broadcast(obj, ref["address"])
    assert b["header"]["version"] == int(name[1])
    assert b["header"]["expires"] == ref["expires"]
    assert b.get("tag") == tag
    assert b["sender_address"] == ref["address"]
    assert (b["sender_version"], b["sender_stream"], b["behaviours"]) == \
        (version, 1, 1)
    assert (b["pub_signing"], b["pub_encryption"]) == \
        (sender.pub_signing, sender.pub_encryption)
    assert (b["trials"], b["extra"], b["encoding"]) == (1000, 1000, 2)
    subject = REFERENCE_SUBJECT + ref["subject_tail"]
    assert b["message"].decode() == f"Subject:{subject}\nBody:{REFERENCE_BODY}"
    assert b["signature"] == ref["signature"]
    assert b["sig_sha256"] and not b["sig_sha1"]

    # The other address's key opens neither; a changed byte of the
    # ciphertext fails its MAC, and a changed expiry (the signed header)
    # its signature.
    other = REFERENCE_BROADCASTS["v4" if name == "v5" else "v5"]["address"]
    with pytest.raises(bmpeer.ProtocolError):
        bmpeer.parse_broadcast(obj, other)
    with pytest.raises(bmpeer.ProtocolError):
        bmpeer.parse_broadcast(obj[:-40] + bytes([obj[-40] ^ 1]) + obj[-39:],
                               ref["address"])
    moved = obj[:8] + struct.pack(">q", ref["expires"] + 1) + obj[16:]
    assert not bmpeer.parse_broadcast(moved, ref["address"])["sig_sha256"]


def test_general_chan_address():
    chan = bmpeer.chan_identity("general")
    assert chan.address == "BM-2cW67GEKkHGonXKZLCzouLLxnLym3azS8r"
    assert chan.chan_nonce == 760
    assert (chan.version, chan.stream, chan.ripe[0]) == (4, 1, 0)
    # Bytes, not text, are hashed: the same passphrase either way, and any
    # other one gives another address.
    assert bmpeer.chan_identity(b"general").address == chan.address
    assert bmpeer.chan_identity("General").address != chan.address
    # CHAN holds the keys of the chan "bitmessage".
    chan = bmpeer.chan_identity("bitmessage")
    assert (chan.address, chan.signing.hex(), chan.encryption.hex()) == \
        (CHAN["address"], CHAN["private_signing"], CHAN["private_encryption"])


@pytest.mark.parametrize("version,digest", [
    (4, bmpeer.hashes.SHA256), (4, bmpeer.hashes.SHA1),
    (3, bmpeer.hashes.SHA256), (2, bmpeer.hashes.SHA1)])
def test_broadcasts_round_trip(version, digest):
    now = int(time.time())
    sender = bmpeer.Identity(version=version, trials=1500)
    obj = bmpeer.build_broadcast(sender, b"Subject:S\nBody:B", now + 600,
                                 digest, encoding=3)
    b = bmpeer.parse_broadcast(obj, sender.address)
    assert b["header"]["version"] == (5 if version == 4 else 4)
    assert b["sender_address"] == sender.address
    assert (b["message"], b["encoding"]) == (b"Subject:S\nBody:B", 3)
    assert b["trials"] == (1500 if version >= 3 else 1000)
    assert (b["sig_sha1"], b["sig_sha256"]) == \
        (digest is bmpeer.hashes.SHA1, digest is bmpeer.hashes.SHA256)
    worked = bmpeer.do_pow(obj[8:], 1, 1)
    assert bmpeer.pow_check(worked, now=now, trials=1, extra=1)
    assert bmpeer.parse_broadcast(worked, sender.address)["sig_sha1"] == \
        b["sig_sha1"]

    # Another address's broadcast, and a plaintext naming keys other than
    # the address's (signed by the sender all the same), are refused.
    with pytest.raises(bmpeer.ProtocolError):
        bmpeer.parse_broadcast(obj, bmpeer.Identity(version=version).address)
    impostor = bmpeer.Identity(version=version)
    forged = bmpeer.build_broadcast(
        sender, None, now + 600,
        plaintext=bmpeer.broadcast_plaintext(impostor, b"Subject:x\nBody:y"))
    with pytest.raises(bmpeer.ProtocolError, match="signed by"):
        bmpeer.parse_broadcast(forged, sender.address)
