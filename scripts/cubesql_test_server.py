#!/usr/bin/python3
"""CubeSQL-protocol server for the tests, backed by SQLite files in a folder.

Run with the system Python (standard library only):

    /usr/bin/python3 cubesql_test_server.py --port 0 --data DIR \
        --user brelvo --password brelvo-pw --log server.log --pidfile server.pid

It prints "READY <port>" on standard output once it accepts connections
(--port 0 lets the system choose a free port).

What a client gets:
  * plain TCP, 32-byte big-endian headers with the "SQLS" signature;
  * the unencrypted challenge login (SHA-1; the password never travels), in the
    current and in the old protocol, with or without a token (the token is not
    checked). Encrypted logins are refused with an error reply;
  * the accounts given by --user/--password and --account USER:PASSWORD, plus
    an account "silent" with the main account's password: once logged in, that
    session never gets another reply (the socket stays open);
  * "USE DATABASE name;" (name bare, in single or in double quotes) selects the
    file "name" inside --data; "UNSET CURRENT DATABASE;", "PING;",
    BEGIN/COMMIT/ROLLBACK, "SHOW CHANGES;", "SHOW LASTROWID;" and
    "CREATE DATABASE name IF NOT EXISTS;" (for an existing file only) are
    understood; anything else is handed to SQLite;
  * SELECT answers with a cursor; cursors above --chunk-bytes are split into
    packets of whole rows, each acknowledged by the client, and ended with the
    end-of-chunks reply (777); reply bodies above --compress-above bytes are
    zlib-compressed when the client says it can read them and it saves space;
  * errors come back as error replies: SQLite's primary result code and
    message for SQL errors, and 1000 (login), 1001 (unknown database), 1002 (no
    database selected), 1003 (unsupported command), 1004 (malformed request)
    for the server's own.

The database files are never written: they are opened read-only (a WAL-mode
file with no -wal file beside it as immutable, so that no -wal or -shm file
appears), every connection runs with "PRAGMA query_only", and an authorizer
refuses ATTACH, DETACH and pragmas that change settings.

A session's connection is kept for the next session on the same file while the
file is provably unchanged, so that the file's schema is not read and parsed
again for every session (see KeptConnections).

--log FILE gets one line per request.
"""

import argparse
import hashlib
import os
import re
import secrets
import signal
import socket
import sqlite3
import struct
import sys
import threading
import time
import urllib.parse
import zlib

SIGNATURE = b"SQLS"
HEADER_SIZE = 32
# signature, packetSize, command, selector, flag1, flag2, flag3,
# encryptedPacket, protocolVersion, clientType, numFields, expandedSize,
# timeout, reserved1, reserved2
REQUEST_HEADER = struct.Struct(">4sIBBBBBBBBIIIHH")
# signature, packetSize, errorCode, flag1, encryptedPacket, expandedSize,
# rows, cols, numFields, reserved1, reserved2
REPLY_HEADER = struct.Struct(">4sIHBBIIIIHH")

CMD_CONNECT = 1
CMD_SELECT = 2
CMD_EXECUTE = 3
CMD_CLOSE = 7
CMD_PING = 8
CMD_CHUNK = 9
CMD_ENDCHUNK = 10
CMD_CURSOR_STEP = 11
CMD_CURSOR_CLOSE = 12
CMD_CHUNK_BIND = 19
VM_COMMANDS = range(50, 55)

SEL_CONNECT_CLEAR_1 = 20
SEL_CONNECT_CLEAR_2 = 21
SEL_CONNECT_AES = (22, 23, 24, 42, 43)
SEL_CONNECT_TOKEN_1 = 40
SEL_CONNECT_TOKEN_2 = 41
SEL_CHUNK_OK = 25
SEL_CHUNK_ABORT = 26

# request flag1
REQ_SUPPORT_COMPRESSION = 0x01
REQ_COMPRESSED = 0x08
REQ_ADD_ROWID = 0x10
# reply flag1
REP_HAS_ROWID = 0x04
REP_COMPRESSED = 0x08
REP_PARTIAL = 0x20

END_CHUNK = 777
ERR_SQL = 1  # SQLite's own code for a generic error
ERR_AUTH = 1000
ERR_NO_SUCH_DATABASE = 1001
ERR_NO_DATABASE = 1002
ERR_UNSUPPORTED = 1003
ERR_PROTOCOL = 1004

TYPE_INTEGER, TYPE_FLOAT, TYPE_TEXT, TYPE_BLOB = 1, 2, 3, 4

MAX_REQUEST_BODY = 4 * 1024 * 1024
MAX_ERROR_TEXT = 500
# Once a request has started to arrive, the rest of it must follow within
# this many seconds; between requests a client may stay idle as long as it likes.
REQUEST_COMPLETION_SECONDS = 10.0

SILENT_USER = "silent"

# Pragmas that only read, allowed with an argument. Any other pragma with an
# argument could change a setting (query_only, journal_mode, ...) and is refused.
READING_PRAGMAS = frozenset({
    "table_info", "table_xinfo", "table_list", "index_info", "index_xinfo",
    "index_list", "foreign_key_list", "foreign_key_check", "integrity_check",
    "quick_check", "function_list", "module_list", "pragma_list",
    "collation_list", "database_list", "compile_options",
})


class ProtocolError(Exception):
    """A request that cannot be understood; answered with ERR_PROTOCOL."""


class FramingError(ProtocolError):
    """A request whose end cannot be found; the session cannot go on."""


class ConnectionDone(Exception):
    """The peer went away or the session must end."""


class ReplyError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


class Text(bytes):
    """TEXT values as the raw bytes SQLite holds, told apart from BLOBs."""


def sha1(data):
    return hashlib.sha1(data).digest()


def sqlite_real_text(value):
    """A REAL as SQLite itself turns it into text (printf "%!.15g")."""
    if value != value:
        return b""
    if value in (float("inf"), float("-inf")):
        return b"Inf" if value > 0 else b"-Inf"
    text = "%.15g" % value
    if "e" in text:
        mantissa, exponent = text.split("e")
        if "." not in mantissa:
            mantissa += ".0"
        text = mantissa + "e" + exponent
    elif "." not in text:
        text += ".0"
    return text.encode("ascii")


def encode_value(value):
    """(type code, bytes) of one field; bytes is None for NULL."""
    if value is None:
        return None, None
    if isinstance(value, Text):
        return TYPE_TEXT, bytes(value)
    if isinstance(value, bytes):
        return TYPE_BLOB, value
    if isinstance(value, bool):
        value = int(value)
    if isinstance(value, int):
        return TYPE_INTEGER, str(value).encode("ascii")
    if isinstance(value, float):
        return TYPE_FLOAT, sqlite_real_text(value)
    return TYPE_TEXT, str(value).encode("utf-8")


def error_body(message):
    data = message.encode("utf-8", "replace") or b"error"
    if len(data) > MAX_ERROR_TEXT:
        data = data[:MAX_ERROR_TEXT]
        # do not cut a UTF-8 sequence in half
        while data and (data[-1] & 0xC0) == 0x80:
            data = data[:-1]
        if data and data[-1] >= 0xC0:
            data = data[:-1]
    return data + b"\0"


def valid_database_name(name):
    if not name or name in (b".", b".."):
        return False
    return not any(bad in name for bad in (b"/", b"\\", b"\0", b".."))


USE_DATABASE = re.compile(rb"^\s*USE\s+DATABASE\s+(.*?)\s*;?\s*$", re.I | re.S)
UNSET_DATABASE = re.compile(rb"^\s*UNSET\s+CURRENT\s+DATABASE\s*;?\s*$", re.I)
PING = re.compile(rb"^\s*PING\s*;?\s*$", re.I)
SHOW_CHANGES = re.compile(rb"^\s*SHOW\s+CHANGES\s*;?\s*$", re.I)
SHOW_LASTROWID = re.compile(rb"^\s*SHOW\s+LASTROWID\s*;?\s*$", re.I)
CREATE_DATABASE = re.compile(
    rb"^\s*CREATE\s+DATABASE\s+(.*?)(\s+IF\s+NOT\s+EXISTS)?\s*;?\s*$", re.I | re.S)
TRANSFER = re.compile(rb"^\s*(UPLOAD|DOWNLOAD)\s+DATABASE\b", re.I)
END_TRANSACTION = re.compile(rb"^\s*(COMMIT|END|ROLLBACK)\b(?!.*\bTO\b)", re.I | re.S)
PLAIN_SELECT = re.compile(rb"^(\s*SELECT\s)(?!\s*(DISTINCT|ALL)\b)", re.I)


def unquote_name(raw):
    if len(raw) >= 2 and raw[:1] == raw[-1:] and raw[:1] in (b"'", b'"'):
        return raw[1:-1]
    return raw


class Accounts:
    def __init__(self, pairs):
        # user bytes -> H(H(password))
        self.double_hash = {}
        for user, password in pairs:
            self.double_hash[user.encode("utf-8")] = sha1(sha1(password.encode("utf-8")))

    def find(self, field, old_protocol):
        """The user named by a first-phase field, or None."""
        for user in self.double_hash:
            if old_protocol:
                if field == user:
                    return user
            elif field == sha1(user).hex().encode("ascii"):
                return user
        return None


class Logger:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", encoding="utf-8") if path else None

    def __call__(self, text):
        if not self.file:
            return
        stamp = time.strftime("%H:%M:%S")
        with self.lock:
            self.file.write(f"{stamp} {text}\n")
            self.file.flush()


class Request:
    def __init__(self, header, body):
        (self.signature, self.size, self.command, self.selector, self.flag1,
         self.flag2, self.flag3, self.encrypted, self.protocol, self.client_type,
         self.num_fields, self.expanded, self.timeout, self.reserved1,
         self.reserved2) = REQUEST_HEADER.unpack(header)
        self.body = body

    def fields(self):
        """The fields of a body made of a size array and the data."""
        n = self.num_fields
        if n * 4 > len(self.body):
            raise ProtocolError(f"{n} fields do not fit in a body of {len(self.body)} bytes")
        sizes = struct.unpack(f">{n}i", self.body[:n * 4])
        if any(s < 0 for s in sizes) or n * 4 + sum(sizes) != len(self.body):
            raise ProtocolError("the field sizes do not match the packet size")
        out, pos = [], n * 4
        for s in sizes:
            out.append(self.body[pos:pos + s])
            pos += s
        return out

    def sql(self):
        fields = self.fields()
        if len(fields) != 1:
            raise ProtocolError(f"expected one field with the SQL text, got {len(fields)}")
        text = fields[0]
        if text.endswith(b"\0"):
            text = text[:-1]
        if b"\0" in text:
            raise ProtocolError("the SQL text contains a NUL byte")
        return text


class Session:
    def __init__(self, server, sock, peer):
        self.server = server
        self.sock = sock
        self.peer = f"{peer[0]}:{peer[1]}"
        self.user = None
        self.pool = None
        self.pending_user = None
        self.db = None
        self.db_name = None
        self.db_identity = None
        self.db_path = None
        self.db_settled = False

    # ---------- framing ----------
    def log(self, text):
        self.server.log(f"{self.peer} {text}")

    def recv_exact(self, n, first):
        """n bytes; at the start of a request the wait is unbounded."""
        chunks, got = [], 0
        while got < n:
            self.sock.settimeout(None if (first and got == 0) else REQUEST_COMPLETION_SECONDS)
            try:
                data = self.sock.recv(min(n - got, 65536))
            except socket.timeout:
                raise FramingError("the request stopped arriving before its end")
            except OSError:
                raise ConnectionDone()
            if not data:
                raise ConnectionDone()
            chunks.append(data)
            got += len(data)
        return b"".join(chunks)

    def read_request(self):
        header = self.recv_exact(HEADER_SIZE, first=True)
        if header[:4] != SIGNATURE:
            raise FramingError("wrong signature in the request header")
        size = struct.unpack(">I", header[4:8])[0]
        if size > MAX_REQUEST_BODY:
            raise FramingError(f"request body of {size} bytes is too large")
        body = self.recv_exact(size, first=False) if size else b""
        return Request(header, body)

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            raise ConnectionDone()

    def reply(self, body=b"", error=0, flags=0, rows=0, cols=0, num_fields=0,
              may_compress=False, request=None):
        expanded = 0
        if (may_compress and request is not None
                and request.flag1 & REQ_SUPPORT_COMPRESSION
                and len(body) > self.server.compress_above):
            packed = zlib.compress(body)
            if len(packed) < len(body):
                expanded = len(body)
                body = packed
                flags |= REP_COMPRESSED
        header = REPLY_HEADER.pack(SIGNATURE, len(body), error, flags, 0, expanded,
                                   rows, cols, num_fields, 0, 0)
        self.send(header + body)

    def reply_ok(self):
        self.reply()

    def reply_error(self, code, message):
        self.log(f"-> error {code} {message}")
        self.reply(error_body(message), error=code)

    # ---------- main loop ----------
    def run(self):
        try:
            while True:
                request = self.read_request()
                self.log(self.describe(request))
                if self.user == SILENT_USER:
                    continue
                try:
                    if not self.dispatch(request):
                        return
                except FramingError:
                    raise
                except ProtocolError as e:
                    self.reply_error(ERR_PROTOCOL, str(e))
                except ReplyError as e:
                    self.reply_error(e.code, e.message)
                    # a refused login or a request before the login ends the session
                    if request.command == CMD_CONNECT or e.code == ERR_AUTH:
                        return
                except ConnectionDone:
                    raise
                except Exception as e:
                    # a failure of this server (say, a column name SQLite holds
                    # that is not UTF-8) is still answered with an error reply
                    self.log(f"request failed: {e!r}")
                    self.reply_error(ERR_SQL, f"The request failed: {e}")
        except FramingError as e:
            # the end of the request is unknown: answer and hang up
            try:
                if self.user != SILENT_USER:
                    self.reply_error(ERR_PROTOCOL, str(e))
            except ConnectionDone:
                pass
        except ConnectionDone:
            pass
        finally:
            self.close_database()
            self.hang_up()
            self.log("closed")

    def hang_up(self):
        """Closes the connection so that the last reply still arrives: closing
        with unread input would reset the connection and could drop it."""
        try:
            self.sock.shutdown(socket.SHUT_WR)
            self.sock.settimeout(1.0)
            drained = 0
            while drained < MAX_REQUEST_BODY:
                data = self.sock.recv(65536)
                if not data:
                    break
                drained += len(data)
        except OSError:
            pass
        finally:
            self.sock.close()

    def describe(self, r):
        text = f"cmd={r.command} sel={r.selector} flag1=0x{r.flag1:02x} size={r.size}"
        if r.command in (CMD_SELECT, CMD_EXECUTE, 50):
            try:
                text += " sql=" + r.sql()[:200].decode("utf-8", "replace")
            except ProtocolError:
                pass
        return text

    def dispatch(self, r):
        """Handles one request; False ends the session."""
        if r.command == CMD_CONNECT:
            self.login(r)
            return True
        if r.command == CMD_CLOSE:
            # the connection is handed back before the reply, so the client's
            # next session can have it
            self.close_database()
            self.reply_ok()
            return False
        if self.user is None:
            raise ReplyError(ERR_AUTH, "Not logged in")
        if r.encrypted:
            raise ProtocolError("encrypted packet in an unencrypted session")
        if r.command == CMD_PING:
            self.reply_ok()
        elif r.command == CMD_EXECUTE:
            self.execute(r.sql())
        elif r.command == CMD_SELECT:
            self.select(r)
        elif r.command in (CMD_CHUNK, CMD_ENDCHUNK):
            raise ReplyError(ERR_PROTOCOL, "No transfer in progress")
        elif r.command in (CMD_CURSOR_STEP, CMD_CURSOR_CLOSE):
            raise ReplyError(ERR_UNSUPPORTED, "Server-side cursors are not supported")
        elif r.command == CMD_CHUNK_BIND or r.command in VM_COMMANDS:
            raise ReplyError(ERR_UNSUPPORTED, f"Command {r.command} is not supported")
        else:
            raise ReplyError(ERR_UNSUPPORTED, f"Unknown command {r.command}")
        return True

    # ---------- login ----------
    def login(self, r):
        if self.user is not None:
            raise ReplyError(ERR_PROTOCOL, "Already logged in")
        if r.selector in SEL_CONNECT_AES or r.encrypted:
            raise ReplyError(ERR_UNSUPPORTED, "Encrypted connections are not supported by this server")
        if r.protocol not in (3, 4):
            raise ReplyError(ERR_AUTH, f"Protocol version {r.protocol} is not supported")
        if r.selector in (SEL_CONNECT_CLEAR_1, SEL_CONNECT_TOKEN_1):
            fields = r.fields()
            if len(fields) != 1:
                raise ReplyError(ERR_AUTH, "Malformed login request")
            name = fields[0].rstrip(b"\0")
            user = self.server.accounts.find(name, old_protocol=(r.protocol == 3))
            if user is None:
                raise ReplyError(ERR_AUTH, "Invalid username or password")
            self.pool = secrets.token_bytes(20)
            self.pending_user = user
            self.reply(self.pool, num_fields=1)
        elif r.selector in (SEL_CONNECT_CLEAR_2, SEL_CONNECT_TOKEN_2):
            if self.pool is None:
                raise ReplyError(ERR_AUTH, "Login answer without a challenge")
            fields = r.fields()
            if not fields or len(fields) > 2 or len(fields[0]) != 20:
                raise ReplyError(ERR_AUTH, "Malformed login request")
            expected = sha1(self.pool + self.server.accounts.double_hash[self.pending_user])
            self.pool = None
            if not secrets.compare_digest(fields[0], expected):
                raise ReplyError(ERR_AUTH, "Invalid username or password")
            self.user = self.pending_user.decode("utf-8", "replace")
            self.log(f"logged in as {self.user}")
            self.reply_ok()
        else:
            raise ReplyError(ERR_AUTH, f"Unknown login step {r.selector}")

    # ---------- databases ----------
    def close_database(self):
        if self.db is not None:
            self.server.kept.give(self.db, self.db_path, self.db_identity, self.db_settled)
        self.db = self.db_name = self.db_identity = self.db_path = None
        self.db_settled = False

    def open_database(self, name):
        if not valid_database_name(name):
            raise ReplyError(ERR_NO_SUCH_DATABASE,
                             f"Database '{name.decode('utf-8', 'replace')}' does not exist")
        path = os.path.join(self.server.data_dir, name)
        if not os.path.isfile(path):
            raise ReplyError(ERR_NO_SUCH_DATABASE,
                             f"Database '{name.decode('utf-8', 'replace')}' does not exist")
        # the status is taken before the file is opened (see KeptConnections)
        moment = time.time_ns()
        identity = file_identity(path)
        settled = settled_before(identity, moment)
        db = self.server.kept.take(identity) if settled else None
        self.log(f"database {name.decode('utf-8', 'replace')}: "
                 + ("kept connection" if db is not None else "new connection"))
        if db is None:
            db = open_read_only(path)
        self.close_database()
        self.db, self.db_name, self.db_path, self.db_identity = db, name, path, identity
        self.db_settled = settled

    def database(self):
        """The selected database, reopened if its file was replaced or changed."""
        if self.db is None:
            raise ReplyError(ERR_NO_DATABASE, "No database selected")
        if not self.db.in_transaction:
            try:
                changed = file_identity(self.db_path) != self.db_identity
            except OSError:
                changed = True
            if changed:
                self.open_database(self.db_name)
        return self.db

    # ---------- EXECUTE ----------
    def server_statement(self, sql):
        """Handles the server's own statements; returns True if it was one."""
        m = USE_DATABASE.match(sql)
        if m:
            self.open_database(unquote_name(m.group(1)))
            self.reply_ok()
            return True
        if UNSET_DATABASE.match(sql):
            self.close_database()
            self.reply_ok()
            return True
        if PING.match(sql):
            self.reply_ok()
            return True
        m = CREATE_DATABASE.match(sql)
        if m:
            name = unquote_name(m.group(1))
            exists = valid_database_name(name) and os.path.isfile(
                os.path.join(self.server.data_dir, name))
            if exists and m.group(2):
                self.reply_ok()
                return True
            raise ReplyError(ERR_UNSUPPORTED, "This server is read-only: it creates no databases")
        if TRANSFER.match(sql):
            raise ReplyError(ERR_UNSUPPORTED, "Database upload and download are not supported")
        if END_TRANSACTION.match(sql) and (self.db is None or not self.db.in_transaction):
            self.reply_ok()
            return True
        return False

    def execute(self, sql):
        if self.server_statement(sql):
            return
        db = self.database()
        try:
            for _ in db.execute(decode_sql(sql)):
                pass
        except sqlite3.Error as e:
            raise sqlite_reply_error(e)
        self.reply_ok()

    # ---------- SELECT ----------
    def select(self, r):
        sql = r.sql()
        if SHOW_CHANGES.match(sql) or SHOW_LASTROWID.match(sql):
            value = 0
            if self.db is not None:
                query = "SELECT changes()" if SHOW_CHANGES.match(sql) else "SELECT last_insert_rowid()"
                value = self.db.execute(query).fetchone()[0]
            name = "changes" if SHOW_CHANGES.match(sql) else "lastrowid"
            self.send_cursor(r, [name], iter([(value,)]), rowid=False)
            return
        if self.server_statement(sql):
            return
        db = self.database()
        rowid = False
        text = decode_sql(sql)
        try:
            if r.flag1 & REQ_ADD_ROWID:
                cursor, rowid = self.query_with_rowid(db, text)
            else:
                cursor = db.execute(text)
            # read the whole result first: an error while stepping becomes an
            # error reply instead of a broken cursor, and the file is not kept
            # locked while the client acknowledges packets
            rows = cursor.fetchall()
        except sqlite3.Error as e:
            raise sqlite_reply_error(e)
        names = [d[0] for d in cursor.description] if cursor.description else []
        cursor.close()
        if rowid:
            names[0] = "rowid"
        self.send_cursor(r, names, rows, rowid)

    @staticmethod
    def query_with_rowid(db, text):
        """Runs a query with the rowid as its first column where a plain
        single-table SELECT makes that meaningful; otherwise without it."""
        m = PLAIN_SELECT.match(text.encode("utf-8"))
        if m:
            tables = set()

            def note_tables(action, arg1, arg2, dbname, source):
                if action == sqlite3.SQLITE_READ and arg1:
                    tables.add((dbname, arg1))
                return authorize(action, arg1, arg2, dbname, source)

            rewritten = m.group(1).decode("utf-8") + "_rowid_, " + text[len(m.group(1).decode("utf-8")):]
            db.set_authorizer(note_tables)
            try:
                cursor = db.execute(rewritten)
                if len(tables) == 1:
                    return cursor, True
                cursor.close()
            except sqlite3.Error:
                pass
            finally:
                db.set_authorizer(authorize)
        return db.execute(text), False

    def send_cursor(self, r, names, rows, rowid):
        """Sends a cursor: one packet, or several with acknowledgements."""
        cols = len(names)
        budget = self.server.chunk_bytes
        flags_common = REP_HAS_ROWID if rowid else 0
        name_bytes = b"".join(n.encode("utf-8", "surrogateescape") + b"\0" for n in names)
        rows = iter(rows)

        def encoded(row):
            return [encode_value(v) for v in row]

        def next_row():
            try:
                return encoded(next(rows))
            except StopIteration:
                return None

        def row_size(row):
            return 4 * cols + sum(len(v) for _, v in row if v is not None)

        def fill(first_size, pending):
            """Rows for one packet, starting with the pending row."""
            packet, size = [], first_size
            row = pending
            while row is not None:
                if packet and size + row_size(row) > budget:
                    break
                packet.append(row)
                size += row_size(row)
                row = next_row()
            return packet, row

        def sizes_and_data(packet):
            sizes, data = [], []
            for row in packet:
                for _, v in row:
                    sizes.append(-1 if v is None else len(v))
                    if v is not None:
                        data.append(v)
            return struct.pack(f">{len(sizes)}i", *sizes), b"".join(data)

        pending = next_row()
        packet, pending = fill(4 * cols + len(name_bytes), pending)
        types = []
        for c in range(cols):
            kinds = [row[c][0] for row in packet if row[c][0] is not None]
            types.append(kinds[0] if kinds else TYPE_TEXT)
        sizes, data = sizes_and_data(packet)
        body = struct.pack(f">{cols}i", *types) + sizes + name_bytes + data
        partial = pending is not None
        flags = flags_common | (REP_PARTIAL if partial else 0)
        self.reply(body, flags=flags, rows=len(packet), cols=cols,
                   num_fields=len(packet) * cols, may_compress=True, request=r)
        if not partial:
            return
        while True:
            if not self.wait_chunk_ack():
                return
            if pending is None:
                self.reply(error=END_CHUNK)
                return
            packet, pending = fill(0, pending)
            sizes, data = sizes_and_data(packet)
            self.reply(sizes + data, flags=flags_common | REP_PARTIAL, rows=len(packet),
                       cols=cols, num_fields=len(packet) * cols, may_compress=True, request=r)

    def wait_chunk_ack(self):
        """True on CHUNK_OK, False on CHUNK_ABORT; anything else ends the session."""
        ack = self.read_request()
        self.log(self.describe(ack))
        if ack.command == CMD_CHUNK and ack.selector == SEL_CHUNK_OK:
            return True
        if ack.command == CMD_CHUNK and ack.selector == SEL_CHUNK_ABORT:
            return False
        self.reply_error(ERR_PROTOCOL, "Expected the acknowledgement of a cursor packet")
        raise ConnectionDone()


def file_identity(path):
    """What tells a changed or replaced file: the file itself, its size and
    times, and whether a writer has a log beside it."""
    st = os.stat(path)
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns,
            os.path.exists(path + b"-wal"))


# Longer than the coarsest timestamp resolution in use (FAT's 2 s) plus the lag
# of the kernel's coarse clock that stamps files.
SETTLED_AFTER_NS = 3 * 1000 ** 3


def settled_before(identity, moment):
    """True when the file of `identity` had last changed (mtime and ctime) at
    least SETTLED_AFTER_NS before `moment`, the time its status was taken."""
    mtime, ctime = identity[3], identity[4]
    return mtime < moment - SETTLED_AFTER_NS and ctime < moment - SETTLED_AFTER_NS


def open_read_only(path):
    """A new connection to the file: read-only, query_only, with the authorizer."""
    uri = "file:" + urllib.parse.quote(path) + "?mode=ro"
    if wal_file_without_log(path):
        # even a read-only connection creates the -wal and -shm files of
        # such a file; with no log, the file alone holds every row
        uri += "&immutable=1"
    try:
        db = sqlite3.connect(uri, uri=True, isolation_level=None, check_same_thread=False)
    except sqlite3.Error as e:
        raise sqlite_reply_error(e)
    try:
        db.text_factory = Text
        db.execute("PRAGMA query_only=ON")
        db.set_authorizer(authorize)
        # a file that is not a database is refused here, not at the first query
        db.execute("SELECT count(*) FROM sqlite_master").fetchall()
    except sqlite3.Error as e:
        db.close()
        raise sqlite_reply_error(e)
    return db


def close_quietly(db):
    try:
        db.close()
    except sqlite3.Error:
        pass


class KeptConnections:
    """Connections of ended sessions, kept for the next session on the same file.

    A new connection reads and parses the file's whole schema before its first
    statement, which for a file of thousands of tables costs far more than the
    session's own queries; and a client such as the program opens one session
    per table. So a session that ends (or selects another database) hands its
    connection here, and the next USE DATABASE of a file takes one back when it
    can prove that the file is still the one the connection read; otherwise it
    opens the file afresh.

    Why a kept connection can never give another result than a new one:
      * it is taken back only when the file's identity is what it was when the
        connection was opened: device, inode, size, modification time and
        inode change time, and no -wal file beside it. The system sets the
        change time to "now" on every write, rename, chmod and utimes call, and
        it cannot be set back from user space (putting back the modification
        time sets it), so a file written in any way since then, by SQLite or by
        a copy over it, has another identity;
      * and only when the file had last changed at least SETTLED_AFTER_NS
        before its status was taken, before the connection was opened (git's
        "racily clean" rule): a write after that moment stamps the file with a
        later time even where two writes in one tick of a coarse clock leave
        identical times, so an unchanged change time proves an unchanged file.
        A connection opened on a file that changed more recently is used by its
        session and then closed, never kept;
      * while a connection is kept it holds its file open, so the inode number
        cannot pass to another file meanwhile;
      * files with a -wal file (a writer at work) are never kept: an idle
        connection would stop the writer from removing its -wal and -shm files;
      * a connection is kept only outside a transaction, so it holds no lock;
        its settings cannot have been changed by its session (the authorizer
        refuses pragmas that set anything, query_only refuses every write,
        temporary objects included, and ATTACH is refused), so the next
        session finds it as a new one would be but for SQLite's caches, which
        the unchanged file keeps valid (SQLite itself also checks the schema
        cookie before every statement).
    The identity is checked again before every later request of the session,
    as for a new connection (Session.database).
    """

    LIMIT = 8

    def __init__(self):
        self.lock = threading.Lock()
        self.idle = []  # (identity, connection), most recently kept first

    def take(self, identity):
        with self.lock:
            for i, (kept, db) in enumerate(self.idle):
                if kept == identity:
                    del self.idle[i]
                    return db
        return None

    def give(self, db, path, identity, settled):
        keep = settled and not identity[5] and not db.in_transaction
        if keep:
            try:
                keep = file_identity(path) == identity
            except OSError:
                keep = False
        if not keep:
            close_quietly(db)
            return
        with self.lock:
            self.idle.insert(0, (identity, db))
            evicted = self.idle[self.LIMIT:]
            del self.idle[self.LIMIT:]
        for _, old in evicted:
            close_quietly(old)


def wal_file_without_log(path):
    """True for a database in WAL mode with no -wal file beside it."""
    try:
        with open(path, "rb") as f:
            header = f.read(20)
    except OSError:
        return False
    return (header[:16] == b"SQLite format 3\0" and header[19:20] == b"\x02"
            and not os.path.exists(path + b"-wal"))


def decode_sql(sql):
    try:
        return sql.decode("utf-8")
    except UnicodeDecodeError:
        raise ReplyError(ERR_PROTOCOL, "The SQL text is not valid UTF-8")


def sqlite_reply_error(e):
    code = getattr(e, "sqlite_errorcode", None)
    code = (code & 0xFF) if code else ERR_SQL
    return ReplyError(code, str(e))


def authorize(action, arg1, arg2, dbname, source):
    if action in (sqlite3.SQLITE_ATTACH, sqlite3.SQLITE_DETACH):
        return sqlite3.SQLITE_DENY
    if action == sqlite3.SQLITE_PRAGMA and arg2 is not None and arg1.lower() not in READING_PRAGMAS:
        return sqlite3.SQLITE_DENY
    return sqlite3.SQLITE_OK


class Server:
    def __init__(self, args):
        pairs = []
        if args.user is not None:
            pairs.append((args.user, args.password or ""))
        for account in args.account or []:
            user, _, password = account.partition(":")
            pairs.append((user, password))
        if not pairs:
            raise SystemExit("cubesql_test_server: give --user/--password or --account")
        if all(user != SILENT_USER for user, _ in pairs):
            pairs.append((SILENT_USER, pairs[0][1]))
        self.accounts = Accounts(pairs)
        self.data_dir = os.fsencode(os.path.abspath(args.data))
        self.chunk_bytes = args.chunk_bytes
        self.compress_above = args.compress_above
        self.log = Logger(args.log)
        self.kept = KeptConnections()

    def serve(self, host, port, pidfile):
        info = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)[0]
        listener = socket.socket(info[0], socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(info[4])
        listener.listen(64)
        bound = listener.getsockname()[1]
        if pidfile:
            with open(pidfile, "w") as f:
                f.write(f"{os.getpid()}\n")
        self.log(f"listening on {host}:{bound}, data {os.fsdecode(self.data_dir)}")
        print(f"READY {bound}", flush=True)
        while True:
            try:
                sock, peer = listener.accept()
            except OSError:
                continue
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            session = Session(self, sock, peer)
            threading.Thread(target=self.run_session, args=(session,), daemon=True).start()

    def run_session(self, session):
        try:
            session.log("connected")
            session.run()
        except Exception as e:  # a bug must cost one session, not the server
            session.log(f"session failed: {e!r}")
            try:
                session.sock.close()
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser(description="CubeSQL-protocol test server backed by SQLite files")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=4430)
    parser.add_argument("--data", required=True, help="folder of the SQLite database files")
    parser.add_argument("--user", help="user name of the account")
    parser.add_argument("--password", help="password of the account")
    parser.add_argument("--account", action="append", metavar="USER:PASSWORD",
                        help="a further account (repeatable)")
    parser.add_argument("--chunk-bytes", type=int, default=8192,
                        help="cursor replies larger than this are sent in several packets")
    parser.add_argument("--compress-above", type=int, default=2048,
                        help="reply bodies larger than this are zlib-compressed")
    parser.add_argument("--pidfile")
    parser.add_argument("--log", help="file that gets one line per request")
    args = parser.parse_args()
    if args.chunk_bytes < 1 or args.compress_above < 0:
        parser.error("--chunk-bytes must be positive and --compress-above not negative")
    if not os.path.isdir(args.data):
        parser.error(f"--data {args.data}: not a folder")

    server = Server(args)

    def stop(signum, frame):
        if args.pidfile:
            try:
                os.unlink(args.pidfile)
            except OSError:
                pass
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    server.serve(args.host, args.port, args.pidfile)


if __name__ == "__main__":
    main()
