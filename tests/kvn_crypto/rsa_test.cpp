#include <gtest/gtest.h>

#include "crypto_test_support.h"
#include "kvn_crypto/rsa.h"
#include "kvn_log/exception.h"
#include "temp_dir.h"

namespace {

using kvn_crypto::Bytes;
using kvn_crypto::CRSA;
using kvn_test::runTool;
using kvn_test::thrownBy;

const kvn_crypto::RsaKeyPair& keys() { return kvn_crypto::agentKeyPair(); }

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

TEST(RsaKeys, PairIsPkcs1PemWith1024BitsAndExponent37) {
  EXPECT_NE(keys().privatePem.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
  EXPECT_NE(keys().publicPem.find("-----BEGIN RSA PUBLIC KEY-----"), std::string::npos);
  kvn_test::TempDir dir;
  kvn_test::writeFile(dir.file("pub.pem"), keys().publicPem);
  const std::string text =
      runTool("openssl rsa -RSAPublicKey_in -noout -text -in " + dir.file("pub.pem"));
  EXPECT_NE(text.find("1024 bit"), std::string::npos) << text;
  EXPECT_NE(text.find("Exponent: 37 (0x25)"), std::string::npos) << text;
  // The process key pair is made once.
  EXPECT_EQ(&kvn_crypto::agentKeyPair(), &keys());
}

TEST(Rsa, PiecesOf68BytesBecomeOneBlockEach) {
  CRSA pub(keys().publicPem, CRSA::PublicKey);
  CRSA priv(keys().privatePem, CRSA::PrivateKey);
  EXPECT_EQ(pub.blockSize(), 128u);
  EXPECT_EQ(pub.encrypt(pattern(68)).size(), 128u);
  EXPECT_EQ(pub.encrypt(pattern(69)).size(), 256u);
  EXPECT_EQ(priv.encrypt(pattern(68)).size(), 128u);
  EXPECT_EQ(priv.encrypt(pattern(69)).size(), 256u);
  for (std::size_t n : {1u, 68u, 69u, 300u}) {
    EXPECT_EQ(priv.decrypt(pub.encrypt(pattern(n))), pattern(n)) << n;
    EXPECT_EQ(pub.decrypt(priv.encrypt(pattern(n))), pattern(n)) << n;
  }
}

TEST(Rsa, BothDirectionsMatchTheOpensslTool) {
  kvn_test::TempDir dir;
  const std::string privPath = dir.file("priv.pem");
  const std::string pubPath = dir.file("pub.pem");
  kvn_test::writeFile(privPath, keys().privatePem);
  kvn_test::writeFile(pubPath, keys().publicPem);
  const Bytes message = pattern(68);
  auto file = [&](const char* name) { return dir.file(name); };

  // Public-key OAEP: the tool decrypts with the private key.
  CRSA pub(keys().publicPem, CRSA::PublicKey);
  kvn_test::writeFile(file("oaep.bin"), kvn_crypto::toString(pub.encrypt(message)));
  runTool("openssl pkeyutl -decrypt -pkeyopt rsa_padding_mode:oaep -inkey " + privPath + " -in " +
          file("oaep.bin") + " -out " + file("oaep.out"));
  EXPECT_EQ(kvn_test::readFile(file("oaep.out")), kvn_crypto::toString(message));

  // Private-key PKCS#1: the tool recovers it with the public key.
  CRSA priv(keys().privatePem, CRSA::PrivateKey);
  kvn_test::writeFile(file("sig.bin"), kvn_crypto::toString(priv.encrypt(message)));
  runTool("openssl pkeyutl -verifyrecover -pkeyopt rsa_padding_mode:pkcs1 -pubin -inkey " +
          pubPath + " -in " + file("sig.bin") + " -out " + file("sig.out"));
  EXPECT_EQ(kvn_test::readFile(file("sig.out")), kvn_crypto::toString(message));

  // And the reverse: the tool's OAEP output decrypts here.
  kvn_test::writeFile(file("plain.bin"), kvn_crypto::toString(message));
  runTool("openssl pkeyutl -encrypt -pkeyopt rsa_padding_mode:oaep -pubin -inkey " + pubPath +
          " -in " + file("plain.bin") + " -out " + file("tool.bin"));
  EXPECT_EQ(priv.decrypt(kvn_test::bytesOf(kvn_test::readFile(file("tool.bin")))), message);
}

TEST(Rsa, BadKeysAndInputsThrowTheirMessages) {
  auto e = thrownBy([] { CRSA("", CRSA::PublicKey); });
  EXPECT_STREQ(e.what(), "Error buffer key nullptr");
  EXPECT_EQ(e.code, KVN_E_ARGUMENTS);
  e = thrownBy([] { CRSA(keys().publicPem, 3); });
  EXPECT_STREQ(e.what(), "Key type error");
  EXPECT_EQ(e.code, KVN_E_ARGUMENTS);
  e = thrownBy([] { CRSA("-----BEGIN RSA PUBLIC KEY-----\nAAAA\n", CRSA::PublicKey); });
  EXPECT_STREQ(e.what(), "Error psKeyPair nullptr");
  // A public key is not a private key.
  e = thrownBy([] { CRSA(keys().publicPem, CRSA::PrivateKey); });
  EXPECT_STREQ(e.what(), "Error psKeyPair nullptr");

  CRSA priv(keys().privatePem, CRSA::PrivateKey);
  e = thrownBy([&] { priv.encrypt({}); });
  EXPECT_STREQ(e.what(), "Error: input parameters");
  EXPECT_EQ(e.code, KVN_E_ARGUMENTS);
  e = thrownBy([&] { priv.decrypt(Bytes(128, 0x55)); });
  EXPECT_EQ(std::string(e.what()).rfind("Error Decrypting message: ", 0), 0u) << e.what();
  EXPECT_EQ(e.code, KVN_E_EXCEPTION);
  // A length that is not whole blocks is refused before OpenSSL sees it.
  e = thrownBy([&] { priv.decrypt(Bytes(129, 0x55)); });
  EXPECT_EQ(std::string(e.what()).rfind("Error Decrypting message: ", 0), 0u) << e.what();
}

}  // namespace
