// The security relay's rules, without any device: addresses, paths, logins and
// the answers to Basic and Digest challenges. The relay itself is tested
// against fake devices inside the network bed (seguranca_bancada_test.cpp).

#include "zarvelo/network/seguranca.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "zarvelo/network/reles.h"

namespace zarvelo {
namespace {

TEST(Seguranca, OnlyPrivateAndLinkLocalAddressesPass) {
  struct Caso {
    std::string ip;
    bool local;
  };
  const Caso casos[] = {
      {"192.168.0.10", true},
      {"10.0.0.1", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"169.254.3.4", true},
      {"fe80::10", true},
      {"fd00::2", true},
      {"fc00::1", true},
      {" 192.168.0.10\t", true},
      {"172.15.255.255", false},
      {"172.32.0.1", false},
      {"127.0.0.1", false},
      {"::1", false},
      {"8.8.8.8", false},
      {"2001:db8::1", false},
      {"::ffff:192.168.0.1", false},
      {"fe80::1%eth0", false},
      {"[fe80::1]", false},
      {"192.168.0.10:80", false},
      {"camera.oficina.lan", false},
      {"192.168.0.010", false},
      {"192.168.1", false},
      {"192.168.0.10\n", false},
      {std::string("192.168.0.10\0x", 14), false},
      {"", false},
  };
  for (const auto& c : casos) EXPECT_EQ(segIpLocal(c.ip), c.local) << c.ip;
  auto e = lerEnderecoIp("FE80:0::0:10");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->canonico, "fe80::10");
}

TEST(Seguranca, PathsUnderCgiBinAsTheDeviceWillReadThem) {
  const char* aceitos[] = {"/cgi-bin/a.cgi?x=1", "/cgi-bin/", "/cgi-bin/snapshot.cgi?canal=1&a=%2F%5C",
                           "/cgi-bin/a%20b.cgi", "/cgi-bin/%252e%252e/a"};
  for (const char* c : aceitos) EXPECT_TRUE(segCaminhoAceito(c)) << c;
  const std::string recusados[] = {
      "/cgi-bin",
      "/CGI-BIN/x",
      "/cgi-bin/../a",
      "/cgi-bin/a..b",
      "/cgi-bin/%2e%2e/a",
      "/cgi-bin/.%2E/a",
      "/cgi-bin/a%2fb",
      "/cgi-bin/a%2Fb",
      "/cgi-bin/a%5cb",
      "/cgi-bin/a\\b",
      "/cgi-bin/a#b",
      "/cgi-bin/a\nb",
      "/cgi-bin/a\rb",
      "/cgi-bin/a%00.cgi",
      "/cgi-bin/a%0d%0a",
      "/cgi-bin/a\tb",
      "/cgi-bin/a?x=\n",
      "cgi-bin/a",
      "",
      std::string("/cgi-bin/a\0b", 12),
      "/x/../cgi-bin/a",
  };
  for (const auto& c : recusados) EXPECT_FALSE(segCaminhoAceito(c)) << c;
}

TEST(Seguranca, StoringALoginReplacesThePairAndMovesItToTheEnd) {
  Config c;
  c.seguranca = {{"192.168.0.5", 80, "a", "1"}, {"192.168.0.6", 80, "b", "2"}, {"192.168.0.5", 81, "c", "3"}};
  segPedido p;
  p.ip = "192.168.0.5";
  p.porta = 80;
  p.usuario = "novo";
  p.senha = "9";
  segGuardarSenha(c, p);
  EXPECT_EQ(c.seguranca,
            (std::vector<SegCfg>{
                {"192.168.0.6", 80, "b", "2"}, {"192.168.0.5", 81, "c", "3"}, {"192.168.0.5", 80, "novo", "9"}}));
  p.senha.clear();
  segGuardarSenha(c, p);
  EXPECT_EQ(c.seguranca, (std::vector<SegCfg>{{"192.168.0.6", 80, "b", "2"}, {"192.168.0.5", 81, "c", "3"}}));
  // The address is compared as written: another form is another login.
  p.ip = "192.168.0.6 ";
  segGuardarSenha(c, p);
  EXPECT_EQ(c.seguranca.size(), 2u);
}

TEST(Seguranca, DigestFieldsAreFoundWhateverTheirCase) {
  const std::string d = "Digest REALM=\"Casa, Sala\", nonce=abc123, qop=\"auth,auth-int\", opaque=\"x\" stale=false";
  EXPECT_EQ(segCampoDigest(d, "realm"), "Casa, Sala");
  EXPECT_EQ(segCampoDigest(d, "NONCE"), "abc123");
  EXPECT_EQ(segCampoDigest(d, "qop"), "auth,auth-int");
  EXPECT_EQ(segCampoDigest(d, "opaque"), "x");
  EXPECT_EQ(segCampoDigest(d, "stale"), "false");
  EXPECT_EQ(segCampoDigest(d, "algorithm"), "");
  EXPECT_EQ(segCampoDigest("Digest realm=\"sem fim", "realm"), "sem fim");
}

TEST(Seguranca, AnswersToBasicAndDigestChallenges) {
  EXPECT_EQ(segMd5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(segMd5("abc"), "900150983cd24fb0d6963f7d28e17f72");

  EXPECT_EQ(segAutorizacao("  BASIC realm=\"x\"", "get", "/cgi-bin/a", "Aladdin", "open sesame"),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

  // The example of RFC 2617, without qop (the RFC 2069 form) and with it.
  const std::string semQop = "Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"";
  EXPECT_EQ(segAutorizacao(semQop, "get", "/dir/index.html", "Mufasa", "Circle Of Life"),
            "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
            "uri=\"/dir/index.html\", response=\"670fd8c2df070c60b045671b8b24ff02\", algorithm=MD5");

  const std::string comQop = semQop + ", qop=\"auth-int\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
  const std::string v = segAutorizacao(comQop, "GET", "/dir/index.html", "Mufasa", "Circle Of Life");
  std::string cnonce, resposta;
  ASSERT_TRUE(RE2::FullMatch(v,
                             "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                             "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
                             "qop=auth, nc=00000001, cnonce=\"([0-9a-f]{16})\", response=\"([0-9a-f]{32})\", "
                             "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", algorithm=MD5",
                             &cnonce, &resposta))
      << v;
  const std::string ha1 = "939e7578ed9e3c518a452acee763bce9", ha2 = "39aff3a2bab6126f332b942af96d3366";
  EXPECT_EQ(resposta, segMd5(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:" + cnonce + ":auth:" + ha2));
  // A new client nonce for every header.
  EXPECT_NE(segAutorizacao(comQop, "GET", "/dir/index.html", "Mufasa", "Circle Of Life"), v);
}

}  // namespace
}  // namespace zarvelo
