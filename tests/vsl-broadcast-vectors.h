#ifndef VSL_BROADCAST_VECTORS_H
#define VSL_BROADCAST_VECTORS_H

// Two broadcast objects made by the network's reference client at
// difficulty 1000/1000 (so their proof of work is real), with what they
// decode to: one of version 5 from a version 4 address, one of version 4
// from a version 3 address. Both have expired; they serve for decoding and
// verification only. The values were decoded independently of vossel.

#include "vsl-test-util.h"

#include <cstdint>
#include <cstring>
#include <string>

struct vsl_test_broadcast_vector {
        const char *name;
        // The whole object, nonce first.
        const char *object_hex;
        const char *inventory_hash_hex;
        const char *sender_address;
        const char *ripe_hex;
        int broadcast_version;
        int sender_version;
        int64_t expires_time;
        // Version 5 only, else "".
        const char *tag_hex;
        // 64 bytes each, without the leading 04.
        const char *public_signing_key_hex;
        const char *public_encryption_key_hex;
        // Both senders announced behaviours 1, difficulty 1000/1000 and
        // encoding 2 (subject and body).
        const char *subject;
        // DER, over the SHA-256 digest of the signed data.
        const char *signature_hex;
};

// The message both carry after their subject line.
inline const char vsl_test_broadcast_body_start[] =
    "Broadcast body, UTF-8: äöü ß € ✓ 日本語\nsecond line\n";
constexpr size_t vsl_test_broadcast_body_padding = 300;

// The encoded message: "Subject:", the subject, "\nBody:", then the body,
// whose end is a run of 'x'.
inline std::string
vsl_test_broadcast_message(const vsl_test_broadcast_vector &v)
{
        return std::string("Subject:") + v.subject +
               "\nBody:" + vsl_test_broadcast_body_start +
               std::string(vsl_test_broadcast_body_padding, 'x');
}

// The plaintext that the object's payload decrypts to, put together byte
// by byte from the decoded fields: sender version, stream 1, behaviours 1,
// the keys, difficulty 1000 and 1000, encoding 2, the message and the
// signature, each with its var_int length.
inline std::string
vsl_test_broadcast_plaintext_hex(const vsl_test_broadcast_vector &v)
{
        std::string message = vsl_test_broadcast_message(v);
        // 253 to 65535 bytes: the three-byte form.
        const uint8_t message_length[] = {
            0xfd, static_cast<uint8_t>(message.size() >> 8),
            static_cast<uint8_t>(message.size())};
        const uint8_t signature_length = strlen(v.signature_hex) / 2;
        return std::string(v.sender_version == 4 ? "04" : "03") + "01" +
               "00000001" + v.public_signing_key_hex +
               v.public_encryption_key_hex + "fd03e8fd03e8" + "02" +
               vsl_test_to_hex(message_length, sizeof message_length) +
               vsl_test_to_hex(
                   reinterpret_cast<const uint8_t *>(message.data()),
                   message.size()) +
               vsl_test_to_hex(&signature_length, 1) + v.signature_hex;
}

inline const vsl_test_broadcast_vector vsl_test_broadcast_vectors[] = {
    {
        "pybm-random-v4",
        "0000000000ece800000000006b2b31b7000000030501d62981dbe06f6be7aab6"
        "31ae3ad711000c2cf512e8fb423b2e9d9bfafadc001433d1957a2f3a96bcf2d5"
        "8357bb8bb1ec02ca002063ffab6343026091620e862e6ad69403c45295213f64"
        "3a93a4251da9af56a9a60020fc5d5716e7c54fdb47e8ae629d9abe01849332cd"
        "35e20a6c72a79ce6029f77db8bb7e6ab9b5fbd5b74c92d37cf3bcdb35c7518f2"
        "f6a8f7bc7d1549790fecfc8cb52cc1bc02c276c4e8717e9753baa1196b53d084"
        "6bb26371174d2678c58873a200de9e67674d48448f36c86c8212376a8b9510e3"
        "735e82675734cd551632b6a89412af2c50511e46f04857e08d5df8ec1ad6112f"
        "e408c6ee349bffe4bf039c0178ff3e61ba3b67e3517ea34dd61943c5644667ab"
        "c10ae2da702a9a56989dd9cb9c7c22a3b89cdde671f854d31be220e572fd3029"
        "8310f3b9be7008862ded1440343700d30aa7474ed782342399292f49896d2c30"
        "6a2b195a2e24387dd5ccbff4a9b571f5f51130646434f588bc5a7a9b60fda2ca"
        "f22af798aaebb35c075390af7434e19879635579f53a4556c681248c5d39a818"
        "085b27da07d9ff5c11a9a88af773e6a6b253374be8f5a280d7e6496a7520bf3c"
        "c54bcb3df91a36e1d89492de6a40cfd93ede7b69f520258fade1fe0d07d24249"
        "bda6048b8ae0ba54a2ec795471d669539a801fbe67365922c5120439286d4c5f"
        "51fa43d9abf4b40095482741aa44b37d3848eeb8b57ea11dc9e07c8298a67f8b"
        "250647e93c78d0ace0aedb041ec28d7e91400cc7ee4b16fe55d80a6d872d0d88"
        "a16fad2c3ec7808fa3bf9e2456984c513dd5fcd879e48530fa5ed5af13e7727f"
        "e8778452cc11c2bf70ced2c709b661a78d5c4e80dbb1fa1311b27883020dff4f"
        "f6c38d23ad0efecab3f88f3f400ce027535b554cec7f7cc21dacac7f7e385023"
        "1bfaf8f9a209cd00e51fd91db3ce9db83691c836f1deec62b4072001da45bef5"
        "f44b81751f55442354f0a1c1eaef2772af49fce94e09face7a8952b8a5bb2035"
        "6ad74e61f188236f93349459316e9663f907201c94d78a7c69f33f5ddcc082ce"
        "3894901a0ef85ffd2f2fe43651a450648022e281bf2632857c8fcde86a25943a"
        "d41ed4fcc77343093b216338",
        "477613240055d477190c5bfb04ed8896604dcc288b50e805f3b76f1c6304d54d",
        "BM-2cVHSkrXp35hbpw3wQHeQ3nXouLNvAPUnA",
        "007d125706701dc66a0318b6a96776ed08177b42",
        5,
        4,
        1797992887,
        "d62981dbe06f6be7aab631ae3ad711000c2cf512e8fb423b2e9d9bfafadc0014",
        "f176dfe9e0a19866f620f6b88921edf050a701358ecc197cbc73ca6d8a1429ca"
        "557e3df7d04701a93ae99a5da432c7d69004ea4d364f2349d9b4e64888811848",
        "e7aac591049f79f869f79c584618fc0e7bc67d7c372f9c4f90d5e07862d568e4"
        "f37024cafafa295e7766a151e3d8f7dd3529ac98dbf34f18c5d5aebb6fbff26f",
        "Rundfunk Grüße ✓ 日本 1797625969 v4",
        "30440220294d12ea016041f41dc122318d8418d7bd8cc7d0cf18cbb0331d310d"
        "25a0be09022050d644d8414c780e04fc2e317151112e2a339483661167b2aebd"
        "0fc0603d0097",
    },
    {
        "pybm-keysdat-v3",
        "00000000000ba016000000006b2b31b900000003040151471202b41e75e5bc7b"
        "459457c6614902ca0020a7ed71308a07f55798d648539681b24dee50f9d5a47d"
        "3d22fd1e46dc04c708170020435453d966d5b39bed743a29ab1de2fe6a1dd25d"
        "893837c053c6d1c92293ee77151a89120d1d54014ad1cb8128435154a6f920af"
        "e7fe6aa21df28aa3eb549a45336213b272f882534335eb28fe976e5d44293d75"
        "fab49fc6f9edd4155783a58d38ab2e51c9cbb30ab8b86f8d4517215f9f9a5326"
        "21349ca9bca72b719eef3e9e59484dfc6674580dcd79c407434df086d8b96cc8"
        "66bf3e2a451c9496f2700df8fdc509035defe263a4e5a9e7834152ea6ba1b536"
        "852718d5d756cabde26a849b469948d9ccfa4c3e59ebcaa955d1629a993dde95"
        "6f40d853873eeed96eb95af1a25822e38c9ad73b90ea7fede6b6764d1b5c9f8f"
        "4944ffda51db7f6630bea445ae963b8c9d2532da5ad8c7cdf37625a93cab28c4"
        "7fade04b3c6b97d81bf37883543f56db5f3a1e143288edc90a3343b648587918"
        "f326cadbed086de97f86f8b87b84b6f3c22780f481849dd3dbf38fb4dd150f78"
        "89a9a4445687cbd630c440a7dd684731780a9c17d6129e44b0eb607ff79f1134"
        "20eb174ee4a4a9ad34f85fee399606602179834d318f3f144db1897b8f2bb955"
        "6214c8759573aaba1940ef53639327f854312833810f575941eaa34c3f94de4e"
        "42dfa66bbc08f4a8d05f6d1393c78e495c0f5e5311fd8d00a1d8edf86bff5f49"
        "fe78ffab223bd8286b3928debb94e0c6ac442997702fc2b1fe64f49a2e6a9762"
        "be2b27ef8b82f372bda8f2080765212195e6d5509596ca6a706d56e8e38fbe40"
        "60f436c4b862036f77c4deae9ecbdfabbabe8f2067a6a78e05e39782e7d99004"
        "3a7b47cfe2087a687eae01cddd911b97f89c77f7274221b8aa07b9648f1ab088"
        "e65034030c8d85a6ff527fdeb0bdeb53e2eb4843a0eb07aa3c05708a824fb661"
        "96a02e3f7ab2603dd04227e3422b814408be29e107f86505bdf822a348dd98c9"
        "ce6e3614f1b24389b4669a265c0e4760b48d5406271c3dc7f52d01268808d008"
        "0aeb033bf4f73a5b932efa31",
        "08282c90925b66c3de15d67fec3e8b239675e19d3408ae5ae2b5001e7e6bd705",
        "BM-2DAaEPgzEJKUxadW3hujN8dDaMHgtxCoDw",
        "00a849cbb30e77716c5dc930da73d10c2ef925a1",
        4,
        3,
        1797992889,
        "",
        "632275dfe0f5bb0ba23cdbe7af016b09095231b894badaa91e37132ea4bfd9cb"
        "8a0fee4267bbb0537e0ade7ea3d888b8c43704502c495e69ffcb7cbd5d033d2e",
        "72bb1505e897835bf1831d394f703e0ae52bdf0a41e028ce44e841ecda2a292d"
        "fddbb9aa40293ce0507c80e590448885e11baa13e74b99eb7f8dc30b85633141",
        "Rundfunk Grüße ✓ 日本 1797625969 v3",
        "304502204a881acd91d577ba9d647fae4d836f45cbc6e0b88cb3171f8fe77b17"
        "1c2693ae0221009bca489ea81f4f78ee9d7bd7964940fada6ec10f13ff3bb2a2"
        "716e0c7b4bfa2b",
    },
};

#endif
