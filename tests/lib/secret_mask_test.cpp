#include "lib/secret_mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/utf8.h"
#include "support/test_support.h"

namespace tarvok {
namespace {

struct Case {
    std::string text;
    std::string masked;
};

constexpr SecretKind all_kinds[] = {
    SecretKind::password, SecretKind::password_hash, SecretKind::private_key, SecretKind::secret,
    SecretKind::token,    SecretKind::api_key,       SecretKind::cookie};

// The markers written in `text`, counted by kind.
MaskCounts markers_in(std::string_view text) {
    MaskCounts counts;
    for (SecretKind kind : all_kinds) {
        const std::string marker = secret_marker(kind);
        for (std::size_t at = text.find(marker); at != std::string_view::npos;
             at = text.find(marker, at + marker.size()))
            counts.add(kind);
    }
    return counts;
}

// Each case's text masks to its expected text, with one count per marker written, and the
// masked text masks to itself.
void expect_masked(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        const MaskedText result = mask_secrets(c.text);
        EXPECT_EQ(result.text, c.masked);
        EXPECT_EQ(result.counts, markers_in(c.masked));
        const MaskedText again = mask_secrets(result.text);
        EXPECT_EQ(again.text, result.text);
        EXPECT_TRUE(again.counts.empty());
    }
}

void expect_unchanged(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
        SCOPED_TRACE("text: " + text);
        const MaskedText result = mask_secrets(text);
        EXPECT_EQ(result.text, text);
        EXPECT_TRUE(result.counts.empty());
    }
}

TEST(SecretMask, PrivateKeyBlocksWhole) {
    expect_masked({
        {"-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAu1SU1L\nfVLPHCozMxH2Mo4l==\n"
         "-----END RSA PRIVATE KEY-----\nnext line\n",
         "[masked: private key]\nnext line\n"},
        // Encrypted, with its headers.
        {"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,3F1A\n\n"
         "MIIEow+/IBAAK\n-----END RSA PRIVATE KEY-----",
         "[masked: private key]"},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUA\nQyNTUxOQAAACBz\n"
         "-----END OPENSSH PRIVATE KEY-----\n",
         "[masked: private key]\n"},
        {"-----BEGIN EC PRIVATE KEY-----\r\nMHcCAQEEIBkg\r\n-----END EC PRIVATE KEY-----\r\n",
         "[masked: private key]\r\n"},
        {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFHDBOBgkqhkiG9w0BBQ0w\n"
         "-----END ENCRYPTED PRIVATE KEY-----",
         "[masked: private key]"},
        {"-----BEGIN PGP PRIVATE KEY BLOCK-----\nVersion: GnuPG v2\n\nlQOYBF0abc\n=Xy1z\n"
         "-----END PGP PRIVATE KEY BLOCK-----\n",
         "[masked: private key]\n"},
        // Indented in YAML, the indentation kept.
        {"tls.key: |\n    -----BEGIN PRIVATE KEY-----\n    MIIEvQIBADAN\n"
         "    -----END PRIVATE KEY-----\ntls.crt: x\n",
         "tls.key: |\n    [masked: private key]\ntls.crt: x\n"},
        // In a JSON text, with \n for its line ends.
        {R"({"private_key_id": "4f2a", "private_key": "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADAN\nBgkqhkiG9w0=\n-----END PRIVATE KEY-----\n", "client_email": "a@b.iam"})",
         R"({"private_key_id": "4f2a", "private_key": "[masked: private key]\n", "client_email": "a@b.iam"})"},
        // On one line, as environments carry it.
        {"PRIVATE_KEY=\"-----BEGIN PRIVATE KEY----- MIIEvQ IBADAN== -----END PRIVATE KEY-----\"",
         "PRIVATE_KEY=\"[masked: private key]\""},
        // Cut short: masked to the end of its body, or of its headers.
        {"-----BEGIN PRIVATE KEY-----\nMIIEvQIBADAN\nBgkqhkiG9w0", "[masked: private key]"},
        {"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,3F1A\n",
         "[masked: private key]\n"},
        // Its start cut off, as an attachment keeps its last lines: from the body on.
        {"MIIEvQIBADAN\nBgkqhkiG9w0=\n-----END PRIVATE KEY-----\nnext\n",
         "[masked: private key]\nnext\n"},
        {"Attached: key.pem (the first 2 of 9 lines are left out)\n```\n  qhkiG9w0BAQEFAASC\n"
         "  -----END RSA PRIVATE KEY-----\n```",
         "Attached: key.pem (the first 2 of 9 lines are left out)\n```\n  [masked: private "
         "key]\n```"},
        {R"({"k": "kiG9w0BAQ\nMIIEvQ==\n-----END PRIVATE KEY-----\n"})",
         R"({"k": "[masked: private key]\n"})"},
        {"-----BEGIN PRIVATE KEY-----\nMIIEvQIBADAN\n[stdout has been truncated]",
         "[masked: private key]\n[stdout has been truncated]"},
        // In base64, as kubeconfigs and Kubernetes secrets hold it.
        {"client-key-data: LS0tLS1CRUdJTiBSU0EgUFJJVkFURSBLRVktLS0tLQpNSUlFb3dJQkFBS0NBUUVB\n",
         "client-key-data: [masked: private key]\n"},
        {"tls.key: LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0tCk1JSUV2UUlCQURBTg==\n",
         "tls.key: [masked: private key]\n"},
    });
}

TEST(SecretMask, PasswordHashes) {
    const std::string sha512 =
        "$6$saltsalt$qFmFH.bQmmtXzyBY0s9v7Oicd2z4XSIecDzlB5KiA2/jctKu9YterLp8wwnSq.qc."
        "eoxqOmSuNp2xS0ktL3nh/";
    expect_masked({
        {"root:" + sha512 + ":19000:0:99999:7:::",
         "root:[masked: password hash]:19000:0:99999:7:::"},
        {"old:$1$Vhqy1bN8$Qk3WZ0bZ3Ie0dQjrgTwOI0:18000::::::",
         "old:[masked: password hash]:18000::::::"},
        {"web:$5$rounds=80000$wnsT7Yr92oJoP28r$cKhJImk5mfuSKV9b3mumNzlbstFUplKtQXXMo4G6Ep5:19000:0:"
         "99999:7:::",
         "web:[masked: password hash]:19000:0:99999:7:::"},
        {"app:$y$j9T$F5Jx5fExrKuPp53xLKQ..1$X3DX6M94c7o.9agCG9G317fhZg9SqC.5i5rd.RhAtQ7:19725:0:"
         "99999:7:::",
         "app:[masked: password hash]:19725:0:99999:7:::"},
        {"backup:$2b$12$R9h/cIPz0gi.URNNX3kh2OPST9/PgBkqquzi.Ss7KIUgO2t0jWMUW:19100::::::",
         "backup:[masked: password hash]:19100::::::"},
        // A locked account keeps its "!".
        {"locked:!" + sha512 + ":19000::::::", "locked:![masked: password hash]:19000::::::"},
        // As a named value, the kind is the hash's.
        {"  passwd: " + sha512, "  passwd: [masked: password hash]"},
        {"password_hash = \"$2y$10$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234\"",
         "password_hash = \"[masked: password hash]\""},
    });
}

TEST(SecretMask, NamedValuesInEveryForm) {
    expect_masked({
        {"password=hunter2", "password=[masked: password]"},
        {"password = hunter2", "password = [masked: password]"},
        {"password: hunter2", "password: [masked: password]"},
        {"  db_password: \"hunter2\"  # rotated",
         "  db_password: \"[masked: password]\"  # rotated"},
        {R"({"password": "hunter2", "user": "app"})",
         R"({"password": "[masked: password]", "user": "app"})"},
        {R"({"password":"hun\"ter2","user":"app"})",
         R"({"password":"[masked: password]","user":"app"})"},
        {"export DB_PASSWORD=hunter2", "export DB_PASSWORD=[masked: password]"},
        {"declare -x DB_PASSWORD=\"hunter2\"", "declare -x DB_PASSWORD=\"[masked: password]\""},
        {"<password>hunter2</password>", "<password>[masked: password]</password>"},
        {"<db:Password encoding=\"plain\">\n  hunter2\n</db:Password>",
         "<db:Password encoding=\"plain\">\n  [masked: password]\n</db:Password>"},
        {"<password><![CDATA[hun<ter>2]]></password>",
         "<password><![CDATA[[masked: password]]]></password>"},
        {"mysqld --user=mysql --password=hunter2 --port=3306",
         "mysqld --user=mysql --password=[masked: password] --port=3306"},
        {"pg_dump --password hunter2 shop", "pg_dump --password [masked: password] shop"},
        {"'password' => 'hunter2',", "'password' => '[masked: password]',"},
        {"define( 'DB_PASSWORD', 'hunter2' );", "define( 'DB_PASSWORD', '[masked: password]' );"},
        {"$cfg['Servers'][$i]['password'] = 'hunter2';",
         "$cfg['Servers'][$i]['password'] = '[masked: password]';"},
        {"spring.datasource.password=hunter2", "spring.datasource.password=[masked: password]"},
        {"-Djavax.net.ssl.keyStorePassword=hunter2",
         "-Djavax.net.ssl.keyStorePassword=[masked: password]"},
        // A value after a key that starts its line is the rest of the line.
        {"DB_PASSWORD=correct horse battery staple", "DB_PASSWORD=[masked: password]"},
        {"PGPASSWORD=hunter2 psql -h db", "PGPASSWORD=[masked: password]"},
        {"password: my secret # old", "password: [masked: password] # old"},
        {"  - MYSQL_ROOT_PASSWORD=hunter2", "  - MYSQL_ROOT_PASSWORD=[masked: password]"},
        {"#requirepass foobared", "#requirepass [masked: password]"},
        {"requirepass foobared", "requirepass [masked: password]"},
        {"ENV DB_PASSWORD hunter2", "ENV DB_PASSWORD [masked: password]"},
        {"SetEnv DB_PASSWORD hunter2", "SetEnv DB_PASSWORD [masked: password]"},
        // ... up to another pair on it.
        {"password=hunter2 host=db dbname=shop", "password=[masked: password] host=db dbname=shop"},
        // A value inside a line ends at a blank or a character that ends values there.
        {"user=app password=hunter2 host=db", "user=app password=[masked: password] host=db"},
        {"Server=db;Database=shop;Password=hun ter2;",
         "Server=db;Database=shop;Password=[masked: password] ter2;"},
        {"GET /reset?token=abc123&next=/", "GET /reset?token=[masked: token]&next=/"},
        {"{user: app, password: hunter2}", "{user: app, password: [masked: password]}"},
        // Inside quotes that hold the whole pair, up to the closing quote.
        {"Environment=\"DB_PASSWORD=a b\" \"PORT=80\"",
         "Environment=\"DB_PASSWORD=[masked: password]\" \"PORT=80\""},
        {"docker run -e 'API_TOKEN=abc def' app", "docker run -e 'API_TOKEN=[masked: token]' app"},
        // A quoted value after a blank, anywhere.
        {"the password \"hunter2\" was rejected",
         "the password \"[masked: password]\" was rejected"},
        // nginx's "name value;" directives.
        {"    fastcgi_param DB_PASSWORD hunter2;",
         "    fastcgi_param DB_PASSWORD [masked: password];"},
        // A YAML block.
        {"password: |\n  line one\n  line two\nnext: value\n",
         "password: |\n  [masked: password]\nnext: value\n"},
        // In a JSON text inside a JSON text.
        {R"("{\"password\": \"hunter2\"}")", R"("{\"password\": \"[masked: password]\"}")"},
        // ... cut inside it, the name's quotes of two forms (found by fuzzing: its opening
        // quote was taken to be as long as its closing one, at the start of the text).
        {R"("password\": \"hunter2\"}")", R"("password\": \"[masked: password]\"}")"},
        {R"("DB_HOST=db\nDB_PASSWORD=hunter2\nDB_PORT=5432")",
         R"("DB_HOST=db\nDB_PASSWORD=[masked: password]\nDB_PORT=5432")"},
        // mysql-style -pVALUE, and sshpass.
        {"mysql -u root -phunter2 shop", "mysql -u root -p[masked: password] shop"},
        {"/usr/bin/mysqldump -uroot -p'hun ter2' shop > x.sql",
         "/usr/bin/mysqldump -uroot -p'[masked: password]' shop > x.sql"},
        {"mariadb-admin -p1234 status", "mariadb-admin -p[masked: password] status"},
        {"sshpass -p hunter2 ssh deploy@host", "sshpass -p [masked: password] ssh deploy@host"},
        {"sshpass -phunter2 ssh deploy@host", "sshpass -p[masked: password] ssh deploy@host"},
    });
}

TEST(SecretMask, EveryNameEndingSaysItsKind) {
    expect_masked({
        {"passwd=a1b2c3", "passwd=[masked: password]"},
        {"DB_PWD=a1b2c3", "DB_PWD=[masked: password]"},
        {"smtp_pass=a1b2c3", "smtp_pass=[masked: password]"},
        {"masterauth a1b2c3", "masterauth [masked: token]"},
        {"github_token=a1b2c3", "github_token=[masked: token]"},
        {"X-Auth-Token: a1b2c3", "X-Auth-Token: [masked: token]"},
        {"api_key=a1b2c3", "api_key=[masked: API key]"},
        {"apikey=a1b2c3", "apikey=[masked: API key]"},
        {"x-api-key: a1b2c3", "x-api-key: [masked: API key]"},
        {"\"apiKey\": \"a1b2c3\"", "\"apiKey\": \"[masked: API key]\""},
        {"storage_access_key=a1b2c3", "storage_access_key=[masked: API key]"},
        {"AWS_SECRET_ACCESS_KEY=a1b2c3", "AWS_SECRET_ACCESS_KEY=[masked: secret]"},
        {"SecretAccessKey: a1b2c3", "SecretAccessKey: [masked: secret]"},
        {"secret=a1b2c3", "secret=[masked: secret]"},
        {"secret_key=a1b2c3", "secret_key=[masked: secret]"},
        {"client_secret=a1b2c3", "client_secret=[masked: secret]"},
        {"private_key=a1b2c3", "private_key=[masked: secret]"},
        {"AccountKey=a1b2c3", "AccountKey=[masked: secret]"},
        {"credentials=a1b2c3", "credentials=[masked: secret]"},
        {"session_cookie=a1b2c3", "session_cookie=[masked: cookie]"},
    });
}

TEST(SecretMask, CredentialsInUrlsAndHeaders) {
    expect_masked({
        {"postgres://shop:hunter2@db:5432/shop", "postgres://shop:[masked: password]@db:5432/shop"},
        {"redis://:hunter2@cache:6379/0", "redis://:[masked: password]@cache:6379/0"},
        {"https://user:p@ss@host/x", "https://user:[masked: password]@host/x"},
        {"git clone https://x-access-token:ghs_16C7e42F292c6912E7710c838347Ae178B4a@github.com/o/r",
         "git clone https://x-access-token:[masked: password]@github.com/o/r"},
        {"https://ghp_aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789:x-oauth-basic@github.com",
         "https://[masked: token]:[masked: password]@github.com"},
        {"Authorization: Bearer abc.def-ghi", "Authorization: Bearer [masked: token]"},
        {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic [masked: token]"},
        {"Authorization: token 0123456789abcdef", "Authorization: token [masked: token]"},
        {"Authorization: 0123456789abcdef", "Authorization: [masked: token]"},
        {"> Proxy-Authorization: Digest username=\"a\", response=\"6629fae4\"",
         "> Proxy-Authorization: Digest [masked: token]"},
        {"curl -H 'Authorization: Bearer abc' https://api",
         "curl -H 'Authorization: Bearer [masked: token]' https://api"},
        {R"({"headers": {"Authorization": "Bearer abc", "Accept": "*/*"}})",
         R"({"headers": {"Authorization": "Bearer [masked: token]", "Accept": "*/*"}})"},
        {"proxy_set_header Authorization \"Bearer abc\";",
         "proxy_set_header Authorization \"Bearer [masked: token]\";"},
        {"Cookie: sid=abc123; theme=dark", "Cookie: sid=[masked: cookie]; theme=[masked: cookie]"},
        {"< Set-Cookie: sid=abc123; Path=/; HttpOnly; Expires=Wed, 21 Oct 2026 07:28:00 GMT",
         "< Set-Cookie: sid=[masked: cookie]; Path=/; HttpOnly; Expires=Wed, 21 Oct 2026 07:28:00 "
         "GMT"},
        {R"(curl -b x -H "Cookie: sid=\"abc\"" https://shop)",
         R"(curl -b x -H "Cookie: sid=\"[masked: cookie]\"" https://shop)"},
    });
}

TEST(SecretMask, WellKnownTokenShapes) {
    expect_masked({
        {"aws_access_key_id AKIAIOSFODNN7EXAMPLE", "aws_access_key_id [masked: API key]"},
        {"key ASIAY34FZKBOKMUTVV7A used", "key [masked: API key] used"},
        {"maps AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWY!", "maps [masked: API key]!"},
        {"ghp_aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789", "[masked: token]"},
        {"url https://github_pat_11ABCDEFG0abcdefghijklmn_opqrstuvwxyzABCDEFGHIJKL@github.com",
         "url https://[masked: token]@github.com"},
        {"glpat-abcdefghij1234567890", "[masked: token]"},
        {"//registry.npmjs.org/:_authToken=npm_aBcDeFgHiJkLmNoPqRsTuVwXyZ012345678",
         "//registry.npmjs.org/:_authToken=[masked: token]"},
        {"token from xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx.",
         "token from [masked: token]."},
        {"https://hooks.slack.com/services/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",
         "https://hooks.slack.com/services/T024BE7LD/B08Q1K2LM/[masked: token]"},
        {"https://discord.com/api/webhooks/123456789012345678/"
         "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_ab",
         "https://discord.com/api/webhooks/123456789012345678/[masked: token]"},
        {"bot 123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw0", "bot [masked: token]"},
        {"charge with sk_live_51HqLyjWDarjtT1zdp7dc0123", "charge with [masked: API key]"},
        {"rk_test_4eC39HqLyjWDarjtT1zdp7dc", "[masked: API key]"},
        {"sq0csp-ABCDEFGHIJKLMNOPQRSTUV_abcd", "[masked: API key]"},
        // A shape that starts with a name ending is a token, not a name.
        {"BT=access_token$production$abcd1234efgh5678$0123456789abcdef0123456789abcdef",
         "BT=[masked: API key]"},
        {"jwt eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0."
         "dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U ok",
         "jwt [masked: token] ok"},
    });
}

TEST(SecretMask, LookAlikesStayExactlyAsTheyAre) {
    expect_unchanged({
        // Paths, switches, numbers, empty values.
        "ssl_certificate_key /etc/ssl/private/site.key;",
        "ssl_password_file /etc/nginx/ssl_passwords.txt;",
        "PasswordAuthentication no",
        "PermitRootLogin prohibit-password",
        "PermitEmptyPasswords no",
        "password_min_length = 12",
        "password=",
        "password:",
        "password: \"\"",
        "password: ~",
        "token: null",
        "\"auth\": false,",
        "pass = 1",
        "PWD=/root",
        "OLDPWD=/home/app",
        "password_file: ./secrets/db.txt",
        "DB_PASSWORD_FILE=/run/secrets/db_password",
        "auth-user-pass /etc/openvpn/credentials",
        // References, stand-ins.
        "password: ${DB_PASSWORD}",
        "password: \"{{ vault_db_password }}\"",
        "Password: ********",
        "proxy_set_header Authorization $http_authorization;",
        "password=[masked: password]",
        // Prose that mentions the words.
        "sshd[812]: Invalid token from 10.0.0.5",
        "password authentication failed for user \"app\"",
        "2024-05-01 10:00:00 UTC FATAL:  password authentication failed for user \"app\"",
        "sshd[977]: Failed password for invalid user admin from 10.0.0.5 port 52144 ssh2",
        "sshd[977]: Accepted password for deploy from 10.0.0.5 port 52144 ssh2",
        "passwd: password updated successfully",
        "Jan  1 host passwd[1]: pam_unix(passwd:chauthtok): password changed for root",
        "sudo: pam_unix(sudo:auth): authentication failure; logname= uid=1000",
        "cat: /etc/passwd: Permission denied",
        "~/.pgpass: line 3",
        "Enter password: ",
        "[sudo] password for deploy:",
        "Your token expired; run the login again.",
        // Configuration that ends in the words without holding a secret.
        "passwd:         files systemd",
        "auth       required   pam_unix.so nullok",
        "password   [success=1 default=ignore]  pam_unix.so obscure yescrypt",
        "auth_basic \"Administrator's area\";",
        "auth_basic_user_file /etc/nginx/.htpasswd;",
        "proxy_pass http://app;",
        "fastcgi_pass unix:/run/php/php8.2-fpm.sock;",
        "proxy_cache_bypass $http_pragma;",
        "max_tokens: 4096",
        "token_ttl=3600",
        "C++: Auth::token",
        // Options that take no password.
        "mysql -u root -p shop",
        "mkdir -p /tmp/x && tar -pczf x.tgz .",
        "ssh -p2222 deploy@host",
        // Public keys, certificates, hashes that are not crypt(3), almost-tokens.
        "-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8A\n-----END PUBLIC KEY-----",
        "-----BEGIN CERTIFICATE-----\nMIIC5zCCAc+gAwIBAgIBATANBgkqhkiG\n-----END CERTIFICATE-----",
        "certificate-authority-data: LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCk1JSUM=",
        "grep -r -- '-----BEGIN PRIVATE KEY-----' /etc/ssl",
        "/etc/ssl/private/a.key:-----BEGIN PRIVATE KEY-----\n/etc/ssl/private/b.key:-----BEGIN "
        "PRIVATE KEY-----",
        "/etc/ssl/private/a.key:-----END PRIVATE KEY-----\n-----END PRIVATE KEY-----",
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl "
        "deploy@host",
        "commit 3f9a1c6e2b7d4e8f9a0b1c2d3e4f5a6b7c8d9e0f",
        "id 123e4567-e89b-12d3-a456-426614174000",
        "awk '{print $1$2}'",
        "ghp_tooShort123",
        "AKIA1234",
        "eyJhbGciOiJIUzI1NiJ9 alone",
        "http://[::1]:8080/ and git@github.com:o/r.git and https://example.com/a:b",
    });
}

// Texts where masking changed what came after a masked value (a marker ends in "]", which
// the value's own last character was not), found by fuzzing: masking again changes nothing.
TEST(SecretMask, MaskingTwiceChangesNothing) {
    for (const std::string text : {
             "AKIAIOSFODNN7EXAMPLEeyJhbGciOi.eyJzdWIiOi.sig",
             "hooks.slack.com/services/T0/B0/abcdefghijklmnopqrstuSet-Cookie=>$1$ = x",
             "https://AKIAIOSFODNN7EXAMPLE)[u:p@",
             "https://token=x:p@host",
             "Set-Cookie: password: passwd: no$6$;\u00e9export eyJhbGciOi.eyJzdWIiOi.sig:",
             "<password>> -requirepass  = <password>a b</password>",
             "mysql \"PASS=a|b\" -pc",
             "-----BEGIN PRIVATE KEY-----Proc-Type:\"password\":\"\\\ne",
         }) {
        SCOPED_TRACE(text);
        const std::string once = mask_secrets(text).text;
        EXPECT_NE(once, text);
        const MaskedText twice = mask_secrets(once);
        EXPECT_EQ(twice.text, once);
        EXPECT_TRUE(twice.counts.empty());
    }
}

// Realistic files, masked exactly where they hold secrets: tests/lib/data/secrets/NAME and
// NAME.masked.
TEST(SecretMask, RealisticFiles) {
    const struct {
        std::string name;
        std::string summary;
    } files[] = {
        {"nginx-site.conf",
         "zib masked 3 secrets (1 password, 1 token, 1 API key) before sending."},
        {"sshd_config", ""},
        {"app.service", "zib masked 4 secrets (1 password, 2 secrets, 1 token) before sending."},
        {"docker-compose.yml", "zib masked 3 passwords before sending."},
        {"app.env",
         "zib masked 6 secrets (2 passwords, 1 secret, 2 tokens, 1 API key) before sending."},
        {"kubeconfig", "zib masked 2 secrets (1 private key, 1 token) before sending."},
        {"shadow", "zib masked 5 password hashes before sending."},
    };
    const std::string dir = std::string(TARVOK_TESTS_DIR) + "/lib/data/secrets/";
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        const std::string text = testing::read_file(dir + file.name);
        const std::string expected = testing::read_file(dir + file.name + ".masked");
        const MaskedText result = mask_secrets(text);
        EXPECT_EQ(result.text, expected);
        EXPECT_EQ(masked_summary(result.counts), file.summary);
        EXPECT_EQ(mask_secrets(expected).text, expected);
    }
}

TEST(SecretMask, TextAroundValuesStaysValidUtf8) {
    expect_masked({
        {"пароль: password=пароль123 ок", "пароль: password=[masked: password] ок"},
        {"DB_PASSWORD=日本語のパスワード\nnext", "DB_PASSWORD=[masked: password]\nnext"},
        {"«token: 🔑abc» — fin", "«token: [masked: token] — fin"},
    });
    const MaskedText result = mask_secrets("clé=1 \xC3\xA9password=\xE2\x82\xAC\xE2\x82\xAC€ x");
    EXPECT_TRUE(is_valid_utf8(result.text));
}

TEST(SecretMask, AppendsToOutputAndAddsToCounts) {
    std::string out = "Attached: .env\n";
    MaskCounts counts;
    mask_secrets("password=a1b2\n", out, counts);
    mask_secrets("then token=c3d4 and password=e5f6\n", out, counts);
    EXPECT_EQ(out,
              "Attached: .env\npassword=[masked: password]\n"
              "then token=[masked: token] and password=[masked: password]\n");
    EXPECT_EQ(counts.count(SecretKind::password), 2u);
    EXPECT_EQ(counts.count(SecretKind::token), 1u);
    EXPECT_EQ(counts.total(), 3u);
}

TEST(SecretMask, SummaryLineCountsKindsInOrderWithTheirPlurals) {
    const auto summary = [](std::initializer_list<std::pair<SecretKind, std::size_t>> found) {
        MaskCounts counts;
        for (const auto& [kind, count] : found) counts.add(kind, count);
        return masked_summary(counts);
    };
    EXPECT_EQ(summary({}), "");
    EXPECT_EQ(summary({{SecretKind::password, 1}}), "zib masked 1 password before sending.");
    EXPECT_EQ(summary({{SecretKind::token, 4}}), "zib masked 4 tokens before sending.");
    EXPECT_EQ(summary({{SecretKind::private_key, 1}, {SecretKind::password, 2}}),
              "zib masked 3 secrets (2 passwords, 1 private key) before sending.");
    EXPECT_EQ(summary({{SecretKind::cookie, 1},
                       {SecretKind::api_key, 2},
                       {SecretKind::password_hash, 2},
                       {SecretKind::secret, 1}}),
              "zib masked 6 secrets (2 password hashes, 1 secret, 2 API keys, 1 cookie) before "
              "sending.");
    EXPECT_EQ(summary({{SecretKind::secret, 3}}), "zib masked 3 secrets before sending.");
}

TEST(SecretMask, MarkersNameTheirKinds) {
    EXPECT_EQ(secret_marker(SecretKind::password), "[masked: password]");
    EXPECT_EQ(secret_marker(SecretKind::password_hash), "[masked: password hash]");
    EXPECT_EQ(secret_marker(SecretKind::private_key), "[masked: private key]");
    EXPECT_EQ(secret_marker(SecretKind::api_key), "[masked: API key]");
    // A marker is left wherever it stands, even as a value.
    for (SecretKind kind : all_kinds) {
        const std::string marker = secret_marker(kind);
        expect_unchanged({marker, "password=" + marker, "password: " + marker + " # x",
                          "-----BEGIN PRIVATE KEY-----\n" + marker, "Cookie: a=" + marker,
                          "mysql -p" + marker, "<token>" + marker + "</token>"});
    }
}

TEST(SecretMask, JsonValuesAreMaskedInPlace) {
    Json result = {
        {"stdout", "DB_PASSWORD=hunter2\nPORT=80\n"},
        {"stderr", ""},
        {"web_search_results",
         {{{"title", "Leaked"},
           {"description", "a paste with token=abc123 in it"},
           {"url", "https://a:b@c/"}}}},
        {"token", "plain text value"},
        {"Authorization", "Bearer abc"},
        {"password", "/run/secrets/db"},
        {"config", {{"api_key", "k-123"}, {"port", 8080}, {"secret", nullptr}, {"auth", true}}},
        {"private_key", "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADAN\n-----END PRIVATE KEY-----\n"},
        {"pin", {{"password", 123456}, {"token", 12}}},
    };
    MaskCounts counts;
    mask_secrets_in(result, counts);
    const Json expected = {
        {"stdout", "DB_PASSWORD=[masked: password]\nPORT=80\n"},
        {"stderr", ""},
        {"web_search_results",
         {{{"title", "Leaked"},
           {"description", "a paste with token=[masked: token] in it"},
           {"url", "https://a:[masked: password]@c/"}}}},
        {"token", "[masked: token]"},
        {"Authorization", "Bearer [masked: token]"},
        {"password", "/run/secrets/db"},
        {"config",
         {{"api_key", "[masked: API key]"}, {"port", 8080}, {"secret", nullptr}, {"auth", true}}},
        {"private_key", "[masked: private key]"},
        {"pin", {{"password", "[masked: password]"}, {"token", 12}}},
    };
    EXPECT_EQ(result, expected);
    EXPECT_EQ(counts.total(), 8u);
    EXPECT_EQ(counts.count(SecretKind::token), 3u);
    MaskCounts again;
    mask_secrets_in(result, again);
    EXPECT_EQ(result, expected);
    EXPECT_TRUE(again.empty());
}

// Long runs that almost match are read to their end once, and what they hold is right.
TEST(SecretMask, HostileRunsGiveTheRightText) {
    const auto repeat = [](std::string_view piece, std::size_t times) {
        std::string text;
        for (std::size_t i = 0; i < times; ++i) text += piece;
        return text;
    };
    expect_unchanged({
        repeat("password ", 100000),
        repeat("-----BEGIN PRIVATE KEY-----\n", 20000),
        repeat("$6$", 100000),
        repeat("ghp_aBcDeFgHiJkLmNoPqRsTuVwXyZ012345678 ", 20000),
        "https://a:" + repeat("b", 500000),
        repeat("<password>", 50000),
        repeat("-pa ", 100000),
        repeat("passwd: x\n", 50000),
        repeat("<password><![CDATA[[masked: password]", 20000) + "]]>",
        repeat("\"password\":\"", 100000),
    });
    EXPECT_EQ(mask_secrets("password=a" + std::string(1000000, ' ') + "b\n").text,
              "password=[masked: password]\n");
    const std::string dense = repeat("pwd=x\n", 100000);
    const MaskedText masked = mask_secrets(dense);
    EXPECT_EQ(masked.counts.count(SecretKind::password), 100000u);
    EXPECT_EQ(masked.text, repeat("pwd=[masked: password]\n", 100000));
}

// The masked text never grows beyond its bound, even where every byte pair is a secret.
TEST(SecretMask, GrowthIsBounded) {
    const auto repeat = [](std::string_view piece, std::size_t times) {
        std::string text;
        for (std::size_t i = 0; i < times; ++i) text += piece;
        return text;
    };
    for (const std::string& text :
         {std::string("Cookie: ") + std::string(100000, 'x'), "Cookie: " + repeat("x;", 100000),
          std::string("mysql -pa -pa -pa -pa -pa -pa -pa -pa -pa -pa"),
          std::string("://:a@://:a@://:a@"), std::string("pwd=a,pwd=a,pwd=a,pwd=a,pwd=a")}) {
        SCOPED_TRACE(text.substr(0, 40));
        const MaskedText masked = mask_secrets(text);
        EXPECT_FALSE(masked.counts.empty());
        EXPECT_LE(masked.text.size(), text.size() * max_growth_factor);
    }
}

}  // namespace
}  // namespace tarvok
