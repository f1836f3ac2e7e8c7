#!/usr/bin/python3
"""Protocol tests of scripts/cubesql_test_server.py.

The module starts its own server on a free port with a temporary databases
folder and talks to it through a small client of its own (below), so that the
server is checked against the wire format and not against the program's C++
client. Run with /usr/bin/python3.
"""

import hashlib
import os
import shutil
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "scripts", "cubesql_test_server.py")
USER, PASSWORD = "brelvo", "brelvo-pw"

REQ = struct.Struct(">4sIBBBBBBBBIIIHH")
REP = struct.Struct(">4sIHBBIIIIHH")
OK_REPLY = bytes.fromhex("53514c53 00000000 0000 00 00 00000000 00000000 00000000 00000000 0000 0000")

SERVERS = []
PORT = None
DATA = None


def start_server(*options):
    """A server on a free port over DATA/databases; returns its port."""
    proc = subprocess.Popen(
        ["/usr/bin/python3", SERVER, "--port", "0", "--data", os.path.join(DATA, "databases"),
         "--user", USER, "--password", PASSWORD, "--account", "other:second",
         "--log", os.path.join(DATA, "server.log"), *options],
        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    SERVERS.append(proc)
    line = proc.stdout.readline().split()
    if len(line) != 2 or line[0] != "READY":
        raise RuntimeError(f"the server did not start: {line}")
    return int(line[1])


def setUpModule():
    global PORT, DATA
    DATA = tempfile.mkdtemp(prefix="cubesql-server-test-")
    os.mkdir(os.path.join(DATA, "databases"))
    PORT = start_server()


def tearDownModule():
    for proc in SERVERS:
        proc.terminate()
        proc.wait()
    shutil.rmtree(DATA)


def db_path(name):
    return os.path.join(DATA, "databases", name)


def make_db(name, script, rows=()):
    """A fresh SQLite file in the server's folder: script, then (sql, params) pairs."""
    path = db_path(name)
    if os.path.exists(path):
        os.unlink(path)
    con = sqlite3.connect(path)
    con.executescript(script)
    for sql, params in rows:
        con.executemany(sql, params)
    con.commit()
    con.close()
    return path


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def sha1(b):
    return hashlib.sha1(b).digest()


def login_answer(pool, password):
    """Second-phase answer: H(pool + H(H(password)))."""
    return sha1(pool + sha1(sha1(password.encode())))


def request_bytes(command, selector=0, fields=None, flag1=0x01, encrypted=0, protocol=4,
                  raw_body=None, num_fields=None):
    if raw_body is None:
        fields = fields or []
        raw_body = b"".join(struct.pack(">i", len(f)) for f in fields) + b"".join(fields)
        if num_fields is None:
            num_fields = len(fields)
    return REQ.pack(b"SQLS", len(raw_body), command, selector, flag1, 0, 0, encrypted,
                    protocol, 0, num_fields or 0, 0, 5, 0, 0) + raw_body


def sql_field(sql):
    return sql.encode("utf-8") + b"\0"


class Reply:
    def __init__(self, header, body):
        self.raw_header = header
        (self.signature, self.size, self.error, self.flag1, self.encrypted, self.expanded,
         self.rows, self.cols, self.num_fields, _, _) = REP.unpack(header)
        self.wire_body = body
        self.body = zlib.decompress(body) if self.flag1 & 0x08 else body

    @property
    def message(self):
        return self.body.rstrip(b"\0").decode("utf-8")


class Cursor:
    def __init__(self):
        self.types, self.names, self.rows, self.packets = [], [], [], []


class Client:
    def __init__(self, port=None):
        self.sock = socket.create_connection(("127.0.0.1", port or PORT), timeout=60)

    def close(self):
        self.sock.close()

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError(f"connection closed after {len(data)} of {n} bytes")
            data += chunk
        return data

    def at_eof(self):
        """True if the server closed the connection without sending anything more."""
        return self.sock.recv(1) == b""

    def send(self, data):
        self.sock.sendall(data)

    def reply(self):
        header = self.recv_exact(32)
        size = struct.unpack(">I", header[4:8])[0]
        return Reply(header, self.recv_exact(size) if size else b"")

    def call(self, *args, **kwargs):
        self.send(request_bytes(*args, **kwargs))
        return self.reply()

    def login(self, user=USER, password=PASSWORD, protocol=4, token=None):
        """(phase-1 reply, phase-2 reply or None)."""
        first = user.encode() if protocol == 3 else sha1(user.encode()).hex().encode()
        r1 = self.call(1, 40 if token else 20, [first + b"\0"], protocol=protocol)
        if r1.error:
            return r1, None
        fields = [login_answer(r1.body, password)] + ([token.encode() + b"\0"] if token else [])
        return r1, self.call(1, 41 if token else 21, fields, protocol=protocol)

    def execute(self, sql):
        return self.call(3, 0, [sql_field(sql)])

    def use(self, name):
        r = self.execute(f"USE DATABASE '{name}';")
        assert r.error == 0, r.message
        return r

    def select(self, sql, flag1=0x01, abort_after=None):
        """A cursor, or the error Reply. Acknowledges every data packet."""
        self.send(request_bytes(2, 0, [sql_field(sql)], flag1=flag1))
        first = self.reply()
        if first.error:
            return first
        cur = Cursor()
        cur.packets.append(first)
        c = first.cols
        b = first.body
        cur.types = list(struct.unpack(f">{c}i", b[:4 * c]))
        pos = 4 * c
        sizes = struct.unpack(f">{first.rows * c}i", b[pos:pos + 4 * first.rows * c])
        pos += 4 * first.rows * c
        for _ in range(c):
            end = b.index(b"\0", pos)
            cur.names.append(b[pos:end].decode("utf-8"))
            pos = end + 1
        if first.flag1 & 0x80:
            for _ in range(c):
                pos = b.index(b"\0", pos) + 1
        self._rows(cur, first.rows, c, sizes, b[pos:])
        if not first.flag1 & 0x20:
            return cur
        while True:
            if abort_after is not None and len(cur.packets) >= abort_after:
                self.send(request_bytes(9, 26, flag1=flag1))
                return cur
            self.send(request_bytes(9, 25, flag1=flag1))
            nxt = self.reply()
            if nxt.error == 777:
                cur.end = nxt
                return cur
            if nxt.error:
                return nxt
            cur.packets.append(nxt)
            n = nxt.rows * nxt.cols
            sizes = struct.unpack(f">{n}i", nxt.body[:4 * n])
            self._rows(cur, nxt.rows, nxt.cols, sizes, nxt.body[4 * n:])

    @staticmethod
    def _rows(cur, rows, cols, sizes, data):
        pos = 0
        for r in range(rows):
            row = []
            for s in sizes[r * cols:(r + 1) * cols]:
                if s == -1:
                    row.append(None)
                else:
                    row.append(data[pos:pos + s])
                    pos += s
            cur.rows.append(row)
        assert pos == len(data), "data left over after the last field"


class ServerTest(unittest.TestCase):
    port = None  # the module's server with the default options

    def client(self, database=None):
        c = Client(self.port)
        self.addCleanup(c.close)
        _, ok = c.login()
        self.assertEqual(ok.raw_header, OK_REPLY)
        if database:
            c.use(database)
        return c

    def assertError(self, reply, code=None):
        self.assertNotIn(reply.error, (0, 777))
        if code is not None:
            self.assertEqual(reply.error, code, reply.message)
        self.assertTrue(reply.message, "an error reply needs a message")
        self.assertLess(len(reply.body), 512)

    def assertServerAlive(self):
        c = self.client()
        self.assertEqual(c.execute("PING;").raw_header, OK_REPLY)


class LoginTest(ServerTest):
    def test_login_answer_matches_the_worked_example(self):
        self.assertEqual(sha1(b"admin").hex(), "d033e22ae348aeb5660fc2140aec35850c4da997")
        self.assertEqual(sha1(sha1(b"admin")).hex(), "4acfe3202a5ff5cf467898fc58aab1d615029441")
        self.assertEqual(login_answer(bytes(range(20)), "admin").hex(),
                         "5da9fe945fed73708eeba705736d5fd9c8100a2d")

    def test_handshake_bytes(self):
        c = Client()
        self.addCleanup(c.close)
        hello = request_bytes(1, 20, [sha1(USER.encode()).hex().encode() + b"\0"])
        self.assertEqual(hello[:32].hex(), "53514c530000002d011401000000040000000001000000000000000500000000")
        c.send(hello)
        pool = c.reply()
        self.assertEqual(pool.raw_header, bytes.fromhex(
            "53514c53 00000014 0000 00 00 00000000 00000000 00000000 00000001 0000 0000"))
        self.assertEqual(len(pool.body), 20)
        done = c.call(1, 21, [login_answer(pool.body, PASSWORD)])
        self.assertEqual(done.raw_header, OK_REPLY)
        self.assertEqual(done.body, b"")

    def test_pool_is_fresh_for_every_login(self):
        pools = set()
        for _ in range(3):
            c = Client()
            pools.add(c.login()[0].body)
            c.close()
        self.assertEqual(len(pools), 3)

    def test_login_cases(self):
        # user, password, protocol, token, refused at phase (None = accepted)
        cases = [
            (USER, PASSWORD, 4, None, None),
            (USER, PASSWORD, 3, None, None),
            (USER, PASSWORD, 4, "some-token", None),
            ("other", "second", 4, None, None),
            ("silent", PASSWORD, 4, None, None),
            (USER, "wrong", 4, None, 2),
            (USER, "", 4, None, 2),
            (USER, "second", 4, None, 2),
            ("nobody", PASSWORD, 4, None, 1),
            ("nobody", PASSWORD, 3, None, 1),
            (USER.upper(), PASSWORD, 4, None, 1),
        ]
        for user, password, protocol, token, refused in cases:
            with self.subTest(user=user, password=password, protocol=protocol, token=token):
                c = Client()
                try:
                    r1, r2 = c.login(user, password, protocol, token)
                    if refused == 1:
                        self.assertError(r1, 1000)
                        self.assertIsNone(r2)
                        self.assertTrue(c.at_eof())
                    elif refused == 2:
                        self.assertEqual(r1.error, 0)
                        self.assertError(r2, 1000)
                        self.assertTrue(c.at_eof())
                    else:
                        self.assertEqual(r2.raw_header, OK_REPLY)
                finally:
                    c.close()

    def test_encrypted_login_is_refused(self):
        # AES phase 1 (selector 22, or 42 with a token): two fields of 41 and
        # 56 bytes, the AES level in encryptedPacket
        for selector, level in [(22, 2), (22, 3), (22, 4), (42, 2)]:
            with self.subTest(selector=selector, level=level):
                c = Client()
                try:
                    r = c.call(1, selector, [b"a" * 40 + b"\0", os.urandom(56)], encrypted=level)
                    self.assertError(r)
                    self.assertEqual(r.encrypted, 0)
                    self.assertTrue(c.at_eof())
                finally:
                    c.close()

    def test_requests_before_login_are_refused(self):
        for command, fields in [(3, [sql_field("PING;")]), (2, [sql_field("SELECT 1;")]), (8, [])]:
            with self.subTest(command=command):
                c = Client()
                try:
                    self.assertError(c.call(command, 0, fields))
                    self.assertTrue(c.at_eof())
                finally:
                    c.close()

    def test_second_phase_without_first_is_refused(self):
        c = Client()
        self.addCleanup(c.close)
        self.assertError(c.call(1, 21, [bytes(20)]), 1000)


class DatabaseSelectionTest(ServerTest):
    @classmethod
    def setUpClass(cls):
        make_db("sel.sqlite", "CREATE TABLE t(a); INSERT INTO t VALUES(1);")
        make_db("naïve ø 名前.db", "CREATE TABLE u(b); INSERT INTO u VALUES(2);")
        os.makedirs(db_path("folder.db"), exist_ok=True)
        with open(db_path("junk.db"), "wb") as f:
            f.write(b"this is not a database file, only some text" * 20)

    def test_captured_use_database_bytes(self):
        make_db("test.sqlite", "CREATE TABLE t(a);")
        c = self.client()
        msg = request_bytes(3, 0, [sql_field("USE DATABASE 'test.sqlite';")])
        self.assertEqual(msg, bytes.fromhex(
            "53514c53 00000020 03 00 01 00 00 00 04 00 00000001 00000000 00000005 0000 0000"
            "0000001c") + b"USE DATABASE 'test.sqlite';\0")
        c.send(msg)
        self.assertEqual(c.reply().raw_header, OK_REPLY)

    def test_selection_forms(self):
        cases = [
            ("USE DATABASE 'sel.sqlite';", "t"),
            ('USE DATABASE "sel.sqlite";', "t"),
            ("USE DATABASE sel.sqlite;", "t"),
            ("use database sel.sqlite", "t"),
            ("USE DATABASE 'naïve ø 名前.db';", "u"),
            ("USE DATABASE naïve ø 名前.db;", "u"),
        ]
        for sql, table in cases:
            with self.subTest(sql=sql):
                c = self.client()
                self.assertEqual(c.execute(sql).raw_header, OK_REPLY)
                cur = c.select(f"SELECT name FROM sqlite_master WHERE type='table';")
                self.assertEqual(cur.rows, [[table.encode()]])

    def test_bad_names_are_refused(self):
        outside = os.path.join(DATA, "outside.sqlite")
        make_db("../outside.sqlite", "CREATE TABLE o(x);")
        self.assertTrue(os.path.exists(outside))
        cases = ["missing.sqlite", "../outside.sqlite", "..", ".", "", "a/sel.sqlite",
                 os.path.join(DATA, "databases", "sel.sqlite"), "..\\outside.sqlite",
                 "SEL.SQLITE", "folder.db", "sel.sqlite/"]
        for name in cases:
            with self.subTest(name=name):
                c = self.client()
                self.assertError(c.execute(f"USE DATABASE '{name}';"), 1001)
                # the session goes on, without a database
                self.assertError(c.select("SELECT 1;"), 1002)

    def test_name_with_nul_is_refused(self):
        c = self.client()
        self.assertError(c.call(3, 0, [b"USE DATABASE 'sel.sqlite\0x';\0"]))
        self.assertEqual(c.execute("PING;").raw_header, OK_REPLY)

    def test_log_of_a_writer_is_seen(self):
        path = make_db("logged.sqlite", "PRAGMA journal_mode=wal; CREATE TABLE v(x);"
                       "INSERT INTO v VALUES('old');")
        c = self.client("logged.sqlite")
        self.assertEqual(c.select("SELECT x FROM v;").rows, [[b"old"]])
        # a writer that stays connected keeps its rows in the -wal file
        writer = sqlite3.connect(path)
        self.addCleanup(writer.close)
        writer.execute("INSERT INTO v VALUES('new')")
        writer.commit()
        self.assertTrue(os.path.exists(path + "-wal"))
        self.assertEqual(c.select("SELECT x FROM v ORDER BY x;").rows, [[b"new"], [b"old"]])
        self.assertEqual(self.client("logged.sqlite").select("SELECT count(*) FROM v;").rows,
                         [[b"2"]])

    def test_file_that_is_not_a_database(self):
        c = self.client()
        r = c.execute("USE DATABASE 'junk.db';")
        self.assertError(r, 26)
        self.assertIn("not a database", r.message)

    def test_no_database_and_unset(self):
        c = self.client()
        self.assertError(c.select("SELECT 1;"), 1002)
        self.assertError(c.execute("SELECT 1;"), 1002)
        c.use("sel.sqlite")
        self.assertEqual(c.select("SELECT a FROM t;").rows, [[b"1"]])
        self.assertEqual(c.execute("UNSET CURRENT DATABASE;").raw_header, OK_REPLY)
        self.assertError(c.select("SELECT a FROM t;"), 1002)

    def test_files_created_and_replaced_while_running_are_seen(self):
        c1 = self.client()
        self.assertError(c1.execute("USE DATABASE 'later.sqlite';"), 1001)
        make_db("later.sqlite", "CREATE TABLE v(x); INSERT INTO v VALUES('old');")
        c1.use("later.sqlite")
        self.assertEqual(c1.select("SELECT x FROM v;").rows, [[b"old"]])
        # replaced by a new file, between connections and under an open session
        make_db("later.sqlite", "CREATE TABLE v(x); INSERT INTO v VALUES('new');")
        c2 = self.client("later.sqlite")
        self.assertEqual(c2.select("SELECT x FROM v;").rows, [[b"new"]])
        self.assertEqual(c1.select("SELECT x FROM v;").rows, [[b"new"]])
        # rewritten in place
        con = sqlite3.connect(db_path("later.sqlite"))
        con.execute("UPDATE v SET x='newer'")
        con.commit()
        con.close()
        self.assertEqual(c1.select("SELECT x FROM v;").rows, [[b"newer"]])


class CursorTest(ServerTest):
    @classmethod
    def setUpClass(cls):
        make_db("types.sqlite", """
            CREATE TABLE k(id INTEGER PRIMARY KEY, i INTEGER, r REAL, t TEXT, b BLOB, n);
            INSERT INTO k VALUES(1, -42, 0.25, 'naïve €', x'00ff0041', NULL);
            INSERT INTO k VALUES(2, 9223372036854775807, 1e20, '', x'', NULL);
            INSERT INTO k VALUES(3, NULL, NULL, NULL, NULL, NULL);
            CREATE TABLE reals(v REAL);
            INSERT INTO reals VALUES (0.25), (1.0), (1e20), (1e-5), (-2.5), (0.1), (1.0/3),
                (123456789012345678.0), (1e15), (100.0), (5e-324), (1e308*10), (-1e308*10);
            CREATE TABLE "quo""ted name"("naïve_ø" TEXT, "x'y" INT);
            CREATE TABLE empty(a TEXT, b INTEGER);
        """)

    def test_captured_cursor_bytes(self):
        c = self.client("types.sqlite")
        c.send(request_bytes(2, 0, [sql_field("SELECT 1 AS a, NULL AS b, 'xy' AS c;")]))
        r = c.reply()
        self.assertEqual(r.raw_header + r.wire_body, bytes.fromhex(
            "53514c53 00000021 0000 00 00 00000000 00000001 00000003 00000003 0000 0000"
            "00000001 00000003 00000003"
            "00000001 ffffffff 00000002"
            "610062006300"
            "317879"))

    def test_types_values_and_nulls(self):
        c = self.client("types.sqlite")
        cur = c.select("SELECT id, i, r, t, b, n FROM k ORDER BY id;")
        self.assertEqual(cur.names, ["id", "i", "r", "t", "b", "n"])
        # storage class of the first non-NULL value; text for an all-NULL column
        self.assertEqual(cur.types, [1, 1, 2, 3, 4, 3])
        self.assertEqual(cur.rows, [
            [b"1", b"-42", b"0.25", "naïve €".encode(), b"\x00\xff\x00\x41", None],
            [b"2", b"9223372036854775807", b"1.0e+20", b"", b"", None],
            [b"3", None, None, None, None, None],
        ])
        self.assertEqual(cur.packets[0].num_fields, 18)

    def test_reals_as_sqlite_writes_them(self):
        c = self.client("types.sqlite")
        cur = c.select("SELECT v, CAST(v AS TEXT) FROM reals;")
        self.assertEqual(len(cur.rows), 13)
        for value, as_text in cur.rows:
            self.assertEqual(value, as_text)

    def test_empty_result_and_quoted_names(self):
        c = self.client("types.sqlite")
        cur = c.select("SELECT * FROM empty;")
        self.assertEqual((cur.packets[0].rows, cur.packets[0].cols), (0, 2))
        self.assertEqual(cur.names, ["a", "b"])
        self.assertEqual(cur.rows, [])
        cur = c.select('PRAGMA table_info("quo""ted name");')
        self.assertEqual([row[1].decode() for row in cur.rows], ["naïve_ø", "x'y"])
        self.assertEqual([row[2] for row in cur.rows], [b"TEXT", b"INT"])

    def test_names_that_are_not_utf8(self):
        # a table whose column name SQLite holds as the byte ff: the name comes
        # back as raw bytes where it is a value, and where it would be a
        # column name the request gets an error reply, not a dropped session
        path = make_db("raw-name.sqlite", "CREATE TABLE t(a TEXT); INSERT INTO t VALUES('v');")
        con = sqlite3.connect(path)
        con.execute("PRAGMA writable_schema=ON")
        con.execute("UPDATE sqlite_master SET sql=CAST(? AS TEXT) WHERE name='t'",
                    (b'CREATE TABLE t("\xff" TEXT)',))
        con.commit()
        con.close()
        c = self.client("raw-name.sqlite")
        self.assertEqual(c.select("PRAGMA table_info(t);").rows[0][1], b"\xff")
        for command in (2, 3):
            with self.subTest(command=command):
                self.assertError(c.call(command, 0, [sql_field("SELECT * FROM t;")]))
                self.assertEqual(c.select("SELECT count(*) FROM t;").rows, [[b"1"]])

    def test_rowid_column_when_asked(self):
        c = self.client("types.sqlite")
        cur = c.select("SELECT t FROM k WHERE id > 1 ORDER BY id;", flag1=0x11)
        self.assertTrue(cur.packets[0].flag1 & 0x04)
        self.assertEqual(cur.packets[0].cols, 2)
        self.assertEqual(cur.types[0], 1)
        self.assertEqual(cur.rows, [[b"2", b""], [b"3", None]])
        # no table, so no rowid
        cur = c.select("SELECT 7;", flag1=0x11)
        self.assertFalse(cur.packets[0].flag1 & 0x04)
        self.assertEqual(cur.rows, [[b"7"]])
        # not asked
        self.assertFalse(c.select("SELECT t FROM k;").packets[0].flag1 & 0x04)

    def test_server_statements(self):
        c = self.client("types.sqlite")
        for sql in ["PING;", "ping", "BEGIN TRANSACTION;", "COMMIT;", "COMMIT;", "ROLLBACK;",
                    "BEGIN;", "ROLLBACK;", "END;", "CREATE DATABASE types.sqlite IF NOT EXISTS;"]:
            with self.subTest(sql=sql):
                self.assertEqual(c.execute(sql).raw_header, OK_REPLY)
        for sql in ["SHOW CHANGES;", "SHOW LASTROWID;", "SELECT changes();"]:
            with self.subTest(sql=sql):
                cur = c.select(sql)
                self.assertEqual((cur.packets[0].rows, cur.packets[0].cols), (1, 1))
                self.assertEqual(cur.rows, [[b"0"]])

    def test_sql_errors(self):
        c = self.client("types.sqlite")
        c.send(request_bytes(3, 0, [sql_field("SELECT * FROM nope;")]))
        r = c.reply()
        self.assertEqual(r.raw_header + r.wire_body, bytes.fromhex(
            "53514c53 00000014 0001 00 00 00000000 00000000 00000000 00000000 0000 0000")
            + b"no such table: nope\0")
        cases = [
            (2, "SELECT * FROM nope;", 1, "no such table: nope"),
            (2, "SELEC 1;", 1, 'near "SELEC": syntax error'),
            (3, "INSRT INTO k VALUES(1);", 1, 'near "INSRT": syntax error'),
            (2, "SELECT nope FROM k;", 1, "no such column: nope"),
            (2, "SELECT abs(-9223372036854775807 - 1);", 1, "integer overflow"),
            (2, "SELECT 1; SELECT 2;", 1, None),
            # long messages are cut below 512 bytes, not inside a UTF-8 sequence
            (2, 'SELECT * FROM "' + "x" * 600 + '";', 1, None),
            (2, 'SELECT * FROM "a' + "é" * 400 + '";', 1, None),
            (2, "UPLOAD DATABASE types.sqlite WITH REPLACE;", 1003, None),
            (3, "DOWNLOAD DATABASE types.sqlite;", 1003, None),
        ]
        for command, sql, code, message in cases:
            with self.subTest(sql=sql):
                r = c.call(command, 0, [sql_field(sql)])
                self.assertError(r, code)
                if message:
                    self.assertEqual(r.message, message)
                # the session stays usable
                self.assertEqual(c.select("SELECT 5;").rows, [[b"5"]])


class LargeReplyTest(ServerTest):
    ROWS = 2000

    @classmethod
    def setUpClass(cls):
        make_db("big.sqlite", "CREATE TABLE big(id INTEGER PRIMARY KEY, name TEXT, note TEXT);",
                [("INSERT INTO big(name, note) VALUES(?, ?)",
                  [(f"field_{i:04d}", "TEXT" if i % 3 else None) for i in range(cls.ROWS)])])

    def expected_rows(self):
        con = sqlite3.connect(db_path("big.sqlite"))
        rows = con.execute("SELECT name, note FROM big ORDER BY id").fetchall()
        con.close()
        return [[n.encode(), None if t is None else t.encode()] for n, t in rows]

    def test_two_text_columns_come_in_several_compressed_packets(self):
        c = self.client("big.sqlite")
        cur = c.select("SELECT name, note FROM big ORDER BY id;")
        self.assertGreater(len(cur.packets), 1)
        self.assertEqual(cur.rows, self.expected_rows())
        self.assertEqual(cur.names, ["name", "note"])
        self.assertEqual(cur.types, [3, 3])
        self.assertEqual(sum(p.rows for p in cur.packets), self.ROWS)
        for p in cur.packets:
            self.assertTrue(p.flag1 & 0x20, "every data packet is marked partial")
            self.assertEqual(p.cols, 2)
            self.assertEqual(p.num_fields, p.rows * 2)
        compressed = [p for p in cur.packets if p.flag1 & 0x08]
        self.assertTrue(compressed)
        for p in compressed:
            self.assertEqual(p.expanded, len(p.body))
            self.assertLess(len(p.wire_body), len(p.body))
        self.assertEqual(cur.end.raw_header, bytes.fromhex(
            "53514c53 00000000 0309 00 00 00000000 00000000 00000000 00000000 0000 0000"))
        # the session goes on after the end of the chunks
        self.assertEqual(c.execute("PING;").raw_header, OK_REPLY)

    def test_error_after_many_rows_is_an_error_reply(self):
        c = self.client("big.sqlite")
        r = c.select("SELECT name, CASE WHEN id = 1990 THEN abs(-9223372036854775807 - 1) END "
                     "FROM big ORDER BY id;")
        self.assertError(r, 1)
        self.assertEqual(r.message, "integer overflow")
        self.assertEqual(c.execute("PING;").raw_header, OK_REPLY)

    def test_no_compression_unless_the_client_supports_it(self):
        c = self.client("big.sqlite")
        cur = c.select("SELECT name, note FROM big ORDER BY id;", flag1=0x00)
        self.assertGreater(len(cur.packets), 1)
        self.assertFalse(any(p.flag1 & 0x08 for p in cur.packets))
        self.assertEqual(cur.rows, self.expected_rows())

    def test_rowid_flag_in_every_packet(self):
        c = self.client("big.sqlite")
        cur = c.select("SELECT name FROM big ORDER BY id;", flag1=0x11)
        self.assertGreater(len(cur.packets), 1)
        self.assertTrue(all(p.flag1 & 0x04 for p in cur.packets))
        self.assertEqual([r[0] for r in cur.rows], [str(i).encode() for i in range(1, self.ROWS + 1)])

    def test_abort_stops_the_stream(self):
        c = self.client("big.sqlite")
        cur = c.select("SELECT name, note FROM big ORDER BY id;", abort_after=2)
        self.assertEqual(len(cur.packets), 2)
        # nothing more of the cursor arrives: the next reply is the PING's
        self.assertEqual(c.execute("PING;").raw_header, OK_REPLY)

    def test_other_request_instead_of_acknowledgement(self):
        c = self.client("big.sqlite")
        c.send(request_bytes(2, 0, [sql_field("SELECT name FROM big;")]))
        self.assertTrue(c.reply().flag1 & 0x20)
        self.assertError(c.execute("PING;"), 1004)
        self.assertTrue(c.at_eof())
        self.assertServerAlive()

    def test_clients_at_the_same_time(self):
        a = self.client("big.sqlite")
        b = self.client("big.sqlite")
        a.send(request_bytes(2, 0, [sql_field("SELECT name, note FROM big ORDER BY id;")]))
        first = a.reply()
        self.assertTrue(first.flag1 & 0x20)
        # b is served while a's cursor waits for its acknowledgement
        self.assertEqual(b.select("SELECT count(*) FROM big;").rows, [[b"2000"]])
        a.send(request_bytes(9, 25))
        self.assertEqual(a.reply().error, 0)


class PacketOptionsTest(ServerTest):
    """A server started with --chunk-bytes 1 and a compression threshold above
    every reply: one row per packet, nothing compressed."""

    @classmethod
    def setUpClass(cls):
        make_db("three.sqlite", "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                "INSERT INTO t(v) VALUES ('one'), (NULL), ('three');")
        cls.port = start_server("--chunk-bytes", "1", "--compress-above", "1000000")

    def test_one_row_per_packet(self):
        c = self.client("three.sqlite")
        cur = c.select("SELECT id, v FROM t ORDER BY id;")
        self.assertEqual([(p.rows, p.cols, p.flag1) for p in cur.packets],
                         [(1, 2, 0x20), (1, 2, 0x20), (1, 2, 0x20)])
        self.assertEqual(cur.names, ["id", "v"])
        self.assertEqual(cur.rows, [[b"1", b"one"], [b"2", None], [b"3", b"three"]])
        self.assertEqual(cur.end.raw_header[8:10], b"\x03\x09")
        # a single row fits in one packet even when it is larger than the limit
        one = c.select("SELECT v FROM t WHERE id = 3;")
        self.assertEqual([(p.rows, p.flag1) for p in one.packets], [(1, 0)])


class ReadOnlyTest(ServerTest):
    def test_writes_are_refused_and_files_stay_unchanged(self):
        # a WAL-mode file is read without the -wal and -shm files SQLite
        # would otherwise put beside it
        for mode in ("delete", "wal"):
            with self.subTest(journal_mode=mode):
                self.check_writes_are_refused(mode)

    def check_writes_are_refused(self, mode):
        name = f"ro-{mode}.sqlite"
        path = make_db(name, f"PRAGMA journal_mode={mode};"
                       "CREATE TABLE w(a INTEGER PRIMARY KEY, b TEXT);"
                       "CREATE INDEX wb ON w(b); INSERT INTO w(b) VALUES('x');")
        before = file_bytes(path)
        listing = sorted(os.listdir(os.path.dirname(path)))
        c = self.client(name)
        self.assertEqual(c.select("PRAGMA table_info(w);").rows[1][1], b"b")
        self.assertEqual(sorted(os.listdir(os.path.dirname(path))), listing)
        statements = [
            "INSERT INTO w(b) VALUES('y');",
            "UPDATE w SET b='z';",
            "DELETE FROM w;",
            "CREATE TABLE n(a);",
            "CREATE TEMP TABLE n(a);",
            "CREATE INDEX i ON w(b);",
            "DROP TABLE w;",
            "ALTER TABLE w ADD COLUMN c;",
            "REPLACE INTO w VALUES(1, 'r');",
            "PRAGMA query_only=OFF;",
            "PRAGMA journal_mode=WAL;",
            "PRAGMA user_version=5;",
            "VACUUM;",
            "REINDEX;",
            "ANALYZE;",
            f"ATTACH DATABASE '{os.path.join(DATA, 'attached.sqlite')}' AS x;",
            "CREATE DATABASE fresh.sqlite;",
            "CREATE DATABASE fresh.sqlite IF NOT EXISTS;",
        ]
        for sql in statements:
            for command in (3, 2):
                with self.subTest(sql=sql, command=command):
                    self.assertError(c.call(command, 0, [sql_field(sql)]))
        self.assertEqual(c.select("SELECT b FROM w;").rows, [[b"x"]])
        self.assertEqual(c.select("PRAGMA query_only;").rows, [[b"1"]])
        c.close()
        self.assertEqual(file_bytes(path), before)
        self.assertEqual(sorted(os.listdir(os.path.dirname(path))), listing)
        self.assertFalse(os.path.exists(os.path.join(DATA, "attached.sqlite")))


class MalformedRequestTest(ServerTest):
    def test_malformed_requests(self):
        good = request_bytes(3, 0, [sql_field("PING;")])
        bad_signature = b"XQLS" + good[4:]
        oversized = REQ.pack(b"SQLS", 0x7FFFFFFF, 3, 0, 1, 0, 0, 0, 4, 0, 1, 0, 5, 0, 0)
        # (name, bytes, whether the connection stays usable afterwards)
        cases = [
            ("bad signature", bad_signature, False),
            ("oversized body", oversized, False),
            ("short header then end", good[:10], False),
            ("short body then end", good[:-3], False),
            ("sizes beyond the body", request_bytes(3, raw_body=struct.pack(">i", 50) + b"PING;\0",
                                                    num_fields=1), True),
            ("too many fields", request_bytes(3, raw_body=b"PING;\0", num_fields=1000), True),
            ("negative size", request_bytes(3, raw_body=struct.pack(">ii", -1, 7) + b"PING;\0",
                                            num_fields=2), True),
            ("two SQL fields", request_bytes(3, 0, [b"PING;\0", b"PING;\0"]), True),
            ("SQL not UTF-8", request_bytes(3, 0, [b"SELECT '\xff';\0"]), True),
            ("encrypted flag", request_bytes(3, 0, [b"PING;\0"], encrypted=2), True),
            ("unknown command", request_bytes(99), True),
            ("chunk without a cursor", request_bytes(9, 25), True),
            ("end of upload without one", request_bytes(10), True),
            ("server-side cursor step", request_bytes(11), True),
            ("prepared statement", request_bytes(50, 0, [sql_field("SELECT 1;")]), True),
            ("bind", request_bytes(19, 0, [sql_field("SELECT ?;")]), True),
            ("login again", request_bytes(1, 20, [sha1(b"x").hex().encode() + b"\0"]), False),
        ]
        for name, data, usable in cases:
            with self.subTest(name):
                c = self.client()
                c.send(data)
                if name.endswith("then end"):
                    c.sock.shutdown(socket.SHUT_WR)
                    self.assertTrue(c.at_eof())
                else:
                    self.assertError(c.reply())
                    if usable:
                        self.assertEqual(c.execute("PING;").raw_header, OK_REPLY)
                    else:
                        self.assertTrue(c.at_eof())
                self.assertServerAlive()

    def test_garbage_before_login(self):
        for data in [b"", b"hello", os.urandom(32), b"SQLS" + bytes(28), b"GET / HTTP/1.0\r\n\r\n" * 3]:
            with self.subTest(data=data):
                c = Client()
                c.send(data)
                c.sock.shutdown(socket.SHUT_WR)
                try:
                    while c.sock.recv(4096):
                        pass
                finally:
                    c.close()
                self.assertServerAlive()


class PingCloseSilentTest(ServerTest):
    def test_ping_both_ways(self):
        c = self.client()
        ping = request_bytes(3, 0, [sql_field("PING;")])
        self.assertEqual(ping[32:], bytes.fromhex("00000006 50494e473b00"))
        for data in (ping, request_bytes(8)):
            c.send(data)
            r = c.reply()
            self.assertEqual(r.raw_header, OK_REPLY)

    def test_close(self):
        for logged_in in (True, False):
            with self.subTest(logged_in=logged_in):
                c = self.client() if logged_in else Client()
                close = request_bytes(7, flag1=0x01)
                self.assertEqual(close, bytes.fromhex(
                    "53514c53 00000000 07 00 01 00 00 00 04 00 00000000 00000000 00000005 0000 0000"))
                c.send(close)
                self.assertEqual(c.reply().raw_header, OK_REPLY)
                self.assertTrue(c.at_eof())
                c.close()

    def test_silent_account_answers_nothing_after_login(self):
        make_db("quiet.sqlite", "CREATE TABLE q(a);")
        c = Client()
        self.addCleanup(c.close)
        _, ok = c.login("silent", PASSWORD)
        self.assertEqual(ok.raw_header, OK_REPLY)
        for data in (request_bytes(3, 0, [sql_field("USE DATABASE 'quiet.sqlite';")]),
                     request_bytes(3, 0, [sql_field("PING;")]),
                     request_bytes(2, 0, [sql_field("SELECT 1;")]),
                     request_bytes(8), request_bytes(7), b"XQLS" + bytes(28)):
            c.send(data)
        # the server sees the end only after every request above: had it
        # answered any of them, those bytes would arrive before the end
        c.sock.shutdown(socket.SHUT_WR)
        self.assertEqual(c.sock.recv(1), b"")


# How long a file must have been left alone before the server keeps connections
# to it (its SETTLED_AFTER_NS), with a margin.
SETTLED_SECONDS = 3.3

SCHEMA_QUERY = ("SELECT m.name, p.name FROM sqlite_master AS m JOIN pragma_table_info(m.name) AS p"
                " WHERE m.type = 'table' ORDER BY m.name, p.cid;")


class KeptConnectionTest(ServerTest):
    """A session's connection is kept for the next session on the same file, but
    only while the file is provably unchanged: whatever changes the file between
    two sessions, the second one sees the new schema."""

    NAMES = ("kept-same", "kept-add", "kept-rename", "kept-overwrite", "kept-replace", "kept-wal")

    @classmethod
    def setUpClass(cls):
        for name in cls.NAMES:
            mode = "wal" if name == "kept-wal" else "delete"
            make_db(name, f"PRAGMA journal_mode={mode}; CREATE TABLE alpha(a INT, b TEXT);"
                          "CREATE TABLE beta(c REAL);")
        # only files left alone for a while have their connections kept
        time.sleep(SETTLED_SECONDS)

    def log_count(self, text):
        with open(os.path.join(DATA, "server.log"), encoding="utf-8") as f:
            return f.read().count(text)

    def session(self, name):
        """(the file's tables and fields as a session sees them, whether the
        session got a kept connection). The session ends with CLOSE, whose reply
        comes once the connection has been handed back."""
        kept_before = self.log_count(f"database {name}: kept connection")
        c = self.client(name)
        rows = c.select(SCHEMA_QUERY).rows
        self.assertEqual(c.call(7).raw_header, OK_REPLY)
        c.close()
        return rows, self.log_count(f"database {name}: kept connection") > kept_before

    @staticmethod
    def put_back_mtime(path, st):
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))

    def check_change_is_seen(self, name, change):
        """A session, `change` to the file, another session: the second one sees
        what a connection of its own reads from the file."""
        path = db_path(name)
        first, _ = self.session(name)
        self.assertEqual(first, [[b"alpha", b"a"], [b"alpha", b"b"], [b"beta", b"c"]])
        _, kept = self.session(name)
        self.assertTrue(kept, "an unchanged file's connection is kept")
        change(path)
        con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        expected = [[t.encode(), f.encode()] for t, f in con.execute(SCHEMA_QUERY)]
        con.close()
        self.assertNotEqual(expected, first)
        second, kept = self.session(name)
        self.assertFalse(kept)
        self.assertEqual(second, expected)

    def test_an_unchanged_file_keeps_its_connection(self):
        rows = [self.session("kept-same") for _ in range(3)]
        self.assertEqual([kept for _, kept in rows], [False, True, True])
        self.assertEqual(rows[0][0], rows[2][0])

    def test_a_table_added(self):
        def change(path):
            con = sqlite3.connect(path)
            con.execute("CREATE TABLE gamma(d BLOB)")
            con.commit()
            con.close()
        self.check_change_is_seen("kept-add", change)

    def test_a_table_renamed_in_place_with_the_same_size_and_mtime(self):
        def change(path):
            st = os.stat(path)
            con = sqlite3.connect(path)
            con.execute("ALTER TABLE alpha RENAME TO omega")
            con.commit()
            con.close()
            self.put_back_mtime(path, st)
            self.assertEqual(os.stat(path).st_size, st.st_size)
        self.check_change_is_seen("kept-rename", change)

    def test_another_file_written_over_it_with_the_same_header(self):
        # SQLite checks the change counter only: a file of the same history
        # (same counter and schema cookie) written over it in place goes
        # unnoticed by an open connection, so only the file's status tells
        def change(path):
            other = make_db("kept-overwrite-source", "PRAGMA journal_mode=delete;"
                            "CREATE TABLE omega(a INT, b TEXT); CREATE TABLE beta(c REAL);")
            data = file_bytes(other)
            st = os.stat(path)
            old = file_bytes(path)
            self.assertEqual(len(data), len(old))
            self.assertEqual(data[24:28], old[24:28], "change counter")
            self.assertEqual(data[40:44], old[40:44], "schema cookie")
            with open(path, "r+b") as f:
                f.write(data)
            self.put_back_mtime(path, st)
        self.check_change_is_seen("kept-overwrite", change)

    def test_the_file_replaced_with_the_same_size_and_mtime(self):
        def change(path):
            st = os.stat(path)
            other = make_db("kept-replace-source", "PRAGMA journal_mode=delete;"
                            "CREATE TABLE alpha(a INT, b TEXT); CREATE TABLE zeta(c REAL);")
            os.utime(other, ns=(st.st_atime_ns, st.st_mtime_ns))
            os.replace(other, path)
            self.assertEqual(os.stat(path).st_size, st.st_size)
        self.check_change_is_seen("kept-replace", change)

    def test_a_writers_log_appears_and_is_removed_by_the_writer(self):
        # the writer's new table is only in its -wal file: the database file
        # itself is not touched
        path = db_path("kept-wal")
        writer = []

        def change(path):
            st = os.stat(path)
            con = sqlite3.connect(path)
            con.execute("CREATE TABLE gamma(d BLOB)")
            con.commit()
            writer.append(con)
            self.assertTrue(os.path.exists(path + "-wal"))
            self.assertEqual((os.stat(path).st_size, os.stat(path).st_mtime_ns), (st.st_size, st.st_mtime_ns))
        try:
            self.check_change_is_seen("kept-wal", change)
            # the connection of a file with a writer's log is not kept
            _, kept = self.session("kept-wal")
            self.assertFalse(kept)
        finally:
            for con in writer:
                con.close()
        # nothing keeps the file open, so the last writer removed its files
        self.assertFalse(os.path.exists(path + "-wal"))
        self.assertFalse(os.path.exists(path + "-shm"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
