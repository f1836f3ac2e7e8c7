#pragma once
// The process-wide pool of idle MariaDB/MySQL sessions (see ConnectionPool).
#include "platform/db/MySQLSession.h"

#include <list>
#include <mutex>

namespace platform::mysql {

// Connecting costs a TCP (and TLS) handshake and an authentication, and the program
// opens a new connection for every table it compares. So Close hands the physical
// session to this process-wide pool of idle sessions, and Connect takes one back for
// the same host, port, user and database, then re-authenticates it with the user name
// and password of this Connect (COM_CHANGE_USER: one round trip). Why that can never
// let in a login the server would refuse, nor change a result:
//  - the server checks the credentials anew, as for a new connection: a changed
//    password, a locked or dropped account, a missing database or a revoked grant is
//    refused with the server's own message, and the session is then discarded;
//  - change-user also resets the session (variables, temporary tables, default
//    database), so nothing of an earlier use carries over; nothing read from the
//    database is cached, every schema call asks the server;
//  - the login-method rules are those the session was opened with, and a session that
//    allows a method revealing the password is always TLS-encrypted (see Open).
// A session idle for longer than kMaxIdleTime is not reused (a firewall may have dropped
// it without a word); one that does not answer within the connect time-out fails the
// Connect with that message rather than adding a second time-out.
// Every session a connection object lets go of comes here, also one that is not to be
// reused (it is closed). At exit the idle sessions are closed (CloseAll); a session
// returned after that is left to the system.
class ConnectionPool {
public:
    static constexpr auto kMaxIdleTime = std::chrono::seconds(60);

    ConnectionPtr Take(const Key& key)
    {
        std::list<ConnectionPtr> expired; // closed after the lock is released
        ConnectionPtr found;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = Clock::now();
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (now - (*it)->idleSince > kMaxIdleTime) {
                expired.push_back(std::move(*it));
                it = idle_.erase(it);
            } else if (!found && (*it)->key == key) {
                found = std::move(*it);
                it = idle_.erase(it);
            } else {
                ++it;
            }
        }
        return found;
    }

    // `untouched`: a session taken and given back without any exchange; its idle time
    // goes on from when it was first returned.
    void Give(ConnectionPtr c, bool untouched = false)
    {
        std::list<ConnectionPtr> closed; // closed after the lock is released
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) {
            // The process is ending and the client library, with the TLS library under
            // it, may have been cleaned up already: the session is not closed through
            // them. The system closes its socket when the process ends.
            static_cast<void>(c.release());
            return;
        }
        if (!c->reusable) {
            closed.push_back(std::move(c));
            return;
        }
        if (!untouched)
            c->idleSince = Clock::now();
        size_t sameKey = 0;
        for (const auto& i : idle_)
            sameKey += i->key == c->key ? 1 : 0;
        if (sameKey >= kMaxIdlePerKey) {
            closed.push_back(std::move(c));
            return;
        }
        idle_.push_front(std::move(c));
        while (idle_.size() > kMaxIdle) {
            closed.push_back(std::move(idle_.back()));
            idle_.pop_back();
        }
    }

    // Closes the idle sessions; a session returned from now on is left open (see Give).
    void CloseAll()
    {
        std::list<ConnectionPtr> closed; // closed after the lock is released
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        closed.swap(idle_);
    }

private:
    static constexpr size_t kMaxIdlePerKey = 4;
    static constexpr size_t kMaxIdle = 16;
    std::mutex mutex_;
    std::list<ConnectionPtr> idle_; // most recently returned first
    bool closing_ = false;
};

// The pool is never destroyed: a connection object returns its session to it whenever
// it is closed or destroyed, which may be in a static destructor that runs after every
// destructor of this file (a connection object made before the pool, at namespace
// scope, is destroyed after it). What the pool holds is closed at exit instead, by
// `closer`. The client library is set up before `closer` exists, so that `closer` runs
// before the exit handlers that the library (and the TLS library under it) register,
// and the sessions close while both work. A session returned after `closer` has run
// (by a connection object destroyed after it) is left to the system (see Give); a
// program closes its connections before it returns from main to have every session
// closed properly.
ConnectionPool& Pool();

} // namespace platform::mysql
