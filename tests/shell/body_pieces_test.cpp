// Pieced bodies of the window's page: pieces reach a streamed command in
// order and are answered only once taken, a command that takes its bytes
// whole gets them when the last piece is in, and every way an upload can go
// wrong ends it with an error instead of a hang or a wrong body.

#include "shell/body_pieces.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace sc = scribolant;
using sc::shell::BodyPieces;
using namespace std::chrono_literals;

namespace {

// What one piece was answered, once it was.
struct Answered {
    std::shared_ptr<std::promise<std::optional<std::string>>> promise =
        std::make_shared<std::promise<std::optional<std::string>>>();
    std::shared_future<std::optional<std::string>> future = promise->get_future().share();

    sc::shell::PieceAnswer fn()
    {
        return [p = promise](std::optional<std::string> error) { p->set_value(std::move(error)); };
    }
    bool ready() const { return future.wait_for(0s) == std::future_status::ready; }
    std::optional<std::string> get() const
    {
        if (future.wait_for(30s) != std::future_status::ready)
            return std::string("no answer");
        return future.get();
    }
};

sc::Result<std::string, std::string> read_all(sc::app::BodyStream& stream)
{
    std::string body;
    char buffer[3000];
    for (;;) {
        auto n = stream.read(buffer, sizeof buffer);
        if (!n)
            return sc::Err(n.error());
        if (*n == 0)
            return body;
        body.append(buffer, *n);
    }
}

// Why collect() refused a command before it returned (a refusal comes at
// once): "held" when it holds the command for its pieces instead.
std::string refusal_at_once(BodyPieces& pieces, const std::string& id, std::uint64_t size)
{
    auto answer = std::make_shared<std::optional<sc::Result<std::string, std::string>>>();
    pieces.collect(id, size, [answer](auto result) { *answer = std::move(result); });
    if (!*answer)
        return "held";
    return **answer ? "given its body" : (*answer)->error();
}

std::string bytes(std::size_t size, char seed)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>(seed + i * 31);
    return text;
}

} // namespace

TEST(BodyPieces, AStreamedCommandReadsThePiecesInOrderAndEachIsAnsweredOnceTaken)
{
    BodyPieces pieces;
    const std::string a = bytes(10000, 1), b = bytes(7000, 2);
    Answered first, second;
    pieces.add_piece("u1", 0, a, first.fn());  // before its command
    auto stream = pieces.stream("u1", a.size() + b.size()).value_or(nullptr);
    ASSERT_TRUE(stream);
    EXPECT_FALSE(first.ready());  // nobody has read it yet

    char head[100];
    ASSERT_EQ(stream->read(head, sizeof head).value(), 100u);
    EXPECT_EQ(first.get(), std::nullopt);
    pieces.add_piece("u1", a.size(), b, second.fn());
    EXPECT_FALSE(second.ready());  // queued behind the piece being read

    auto rest = read_all(*stream);
    ASSERT_TRUE(rest) << rest.error();
    EXPECT_EQ(std::string(head, 100) + *rest, a + b);
    EXPECT_EQ(second.get(), std::nullopt);
    pieces.close("u1");
    EXPECT_EQ(pieces.open_count(), 0u);
}

TEST(BodyPieces, ACommandThatTakesItsBytesWholeGetsThemWhenTheLastPieceIsIn)
{
    for (bool command_first : {true, false}) {
        BodyPieces pieces;
        const std::string a = bytes(4096, 3), b = bytes(100, 4);
        std::promise<sc::Result<std::string, std::string>> collected;
        auto body = collected.get_future();
        Answered first, second;
        if (command_first)
            pieces.collect("u", a.size() + b.size(), [&](auto result) { collected.set_value(std::move(result)); });
        pieces.add_piece("u", 0, a, first.fn());
        if (!command_first)
            pieces.collect("u", a.size() + b.size(), [&](auto result) { collected.set_value(std::move(result)); });
        EXPECT_EQ(first.get(), std::nullopt);
        EXPECT_EQ(body.wait_for(0s), std::future_status::timeout);
        pieces.add_piece("u", a.size(), b, second.fn());
        EXPECT_EQ(second.get(), std::nullopt);
        ASSERT_EQ(body.wait_for(30s), std::future_status::ready);
        auto result = body.get();
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, a + b) << "command first: " << command_first;
        EXPECT_EQ(pieces.open_count(), 0u);
    }
}

TEST(BodyPieces, AnUploadThatGoesWrongEndsWithAnErrorForItsReaderAndItsPieces)
{
    struct Case {
        const char* name;
        std::uint64_t offset;   // of the second piece
        std::size_t size;       // of the second piece
        bool close_first;       // the command answers before the piece comes
    };
    const std::vector<Case> cases = {
        {"a piece out of order", 50, 10, false},
        {"a piece past the declared length", 100, 60, false},
        {"a piece one byte past the declared length", 100, 51, false},
        {"an empty piece", 100, 0, false},
        {"a piece after the command answered", 100, 10, true},
    };
    for (const auto& c : cases) {
        BodyPieces pieces;
        auto stream = pieces.stream("u", 150).value_or(nullptr);
        ASSERT_TRUE(stream);
        Answered first, second;
        pieces.add_piece("u", 0, bytes(100, 5), first.fn());
        char buffer[100];
        ASSERT_EQ(stream->read(buffer, sizeof buffer).value(), 100u) << c.name;
        EXPECT_EQ(first.get(), std::nullopt);
        if (c.close_first)
            pieces.close("u");
        pieces.add_piece("u", c.offset, bytes(c.size, 6), second.fn());
        EXPECT_NE(second.get(), std::nullopt) << c.name;
        if (!c.close_first) {
            auto more = stream->read(buffer, sizeof buffer);
            EXPECT_FALSE(more) << c.name;
        }
        pieces.close("u");
        EXPECT_EQ(pieces.open_count(), 0u) << c.name;
    }
}

TEST(BodyPieces, APageThatStopsSendingEndsTheReadInsteadOfHoldingIt)
{
    BodyPieces pieces(100ms);
    auto stream = pieces.stream("u", 1000).value_or(nullptr);
    ASSERT_TRUE(stream);
    Answered first;
    pieces.add_piece("u", 0, bytes(10, 7), first.fn());
    auto result = std::async(std::launch::async, [&] { return read_all(*stream); });
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    auto read = result.get();
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find("niet meer"), std::string::npos) << read.error();

    // A piece nobody's command ever came for is dropped too, and answered.
    Answered orphan;
    pieces.add_piece("lost", 0, bytes(10, 8), orphan.fn());
    std::this_thread::sleep_for(150ms);
    pieces.close("u");  // any later call sweeps
    (void)pieces.stream("other", 1);
    EXPECT_NE(orphan.get(), std::nullopt);
}

TEST(BodyPieces, AnIdIsTakenByOneCommandOnly)
{
    BodyPieces pieces;
    ASSERT_TRUE(pieces.stream("u", 10));
    EXPECT_FALSE(pieces.stream("u", 10));
    std::promise<sc::Result<std::string, std::string>> collected;
    pieces.collect("u", 10, [&](auto result) { collected.set_value(std::move(result)); });
    auto result = collected.get_future().get();
    EXPECT_FALSE(result);
}

TEST(BodyPieces, APieceOfAnUploadThatHasEndedIsRefusedAtOnce)
{
    // The command may answer without taking its body (refused before it, as
    // one too big to hold), before any piece came, or after some; in each
    // case later pieces wait for nothing.
    struct Case {
        const char* name;
        bool streamed;      // the command took its body as a stream
        bool piece_before;  // and read a piece of it before it answered
    };
    const std::vector<Case> cases = {
        {"answered without taking its body", false, false},
        {"answered before any piece came", true, false},
        {"answered after a piece", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BodyPieces pieces;
        std::shared_ptr<sc::app::BodyStream> stream;
        if (c.streamed) {
            stream = pieces.stream("u", 100).value_or(nullptr);
            ASSERT_TRUE(stream);
        }
        if (c.piece_before) {
            Answered first;
            pieces.add_piece("u", 0, bytes(10, 1), first.fn());
            char buffer[10];
            ASSERT_EQ(stream->read(buffer, sizeof buffer).value(), 10u);
            EXPECT_EQ(first.get(), std::nullopt);
        }
        pieces.close("u");
        Answered late, first_again;
        // Each is answered before the next is sent: a refused piece ends
        // what waits before it.
        pieces.add_piece("u", c.piece_before ? 10 : 0, bytes(10, 2), late.fn());
        ASSERT_TRUE(late.ready());
        pieces.add_piece("u", 0, bytes(10, 3), first_again.fn());
        ASSERT_TRUE(first_again.ready());
        EXPECT_NE(late.get(), std::nullopt);
        EXPECT_NE(first_again.get(), std::nullopt);
        EXPECT_EQ(pieces.open_count(), 0u);
        // Nor can a command take its id again.
        EXPECT_FALSE(pieces.stream("u", 10));
    }
}

// A page script that opens uploads and never finishes them meets a bound:
// past it a new upload or an early piece is refused at once with a reason,
// and what is open goes on.
TEST(BodyPieces, OpenUploadsAndEarlyPiecesAreBounded)
{
    sc::shell::PieceLimits limits;
    limits.open_uploads = 2;
    limits.collected_bytes = 100;
    limits.early_pieces = 2;
    limits.early_bytes = 100;
    const std::string busy(sc::shell::busy_text);

    {
        SCOPED_TRACE("uploads with a command");
        BodyPieces pieces(std::chrono::seconds(60), limits);
        ASSERT_TRUE(pieces.stream("a", 1000));
        ASSERT_TRUE(pieces.stream("b", 1000));
        auto third = pieces.stream("c", 1000);
        ASSERT_FALSE(third);
        EXPECT_EQ(third.error(), busy);
        EXPECT_EQ(refusal_at_once(pieces, "d", 10), busy);
        pieces.close("a");
        EXPECT_TRUE(pieces.stream("e", 1000));
    }
    {
        SCOPED_TRACE("bytes of bodies collected whole");
        BodyPieces pieces(std::chrono::seconds(60), limits);
        pieces.collect("a", 60, [](auto) {});
        EXPECT_EQ(refusal_at_once(pieces, "b", 41), busy);
        pieces.collect("c", 40, [](auto) {});
        EXPECT_EQ(pieces.open_count(), 2u);
    }
    struct Early {
        const char* name;
        std::vector<std::size_t> held;  // sizes of early pieces of distinct uploads, held
        std::size_t next;               // one more, refused
    };
    const std::vector<Early> early = {
        {"pieces before their command", {10, 10}, 10},
        {"bytes before their command", {60}, 41},
    };
    for (const Early& c : early) {
        SCOPED_TRACE(c.name);
        BodyPieces pieces(std::chrono::seconds(60), limits);
        std::vector<Answered> held(c.held.size());
        for (std::size_t i = 0; i < c.held.size(); ++i)
            pieces.add_piece("held-" + std::to_string(i), 0, bytes(c.held[i], 1), held[i].fn());
        Answered next;
        pieces.add_piece("next", 0, bytes(c.next, 2), next.fn());
        ASSERT_TRUE(next.ready());
        EXPECT_EQ(next.get(), busy);
        for (const Answered& a : held)
            EXPECT_FALSE(a.ready());
        // A held piece still reaches its command.
        auto stream = pieces.stream("held-0", c.held[0]).value_or(nullptr);
        ASSERT_TRUE(stream);
        EXPECT_EQ(read_all(*stream).value(), bytes(c.held[0], 1));
        EXPECT_EQ(held[0].get(), std::nullopt);
    }
    {
        SCOPED_TRACE("pieces queued for a streamed command that does not read");
        BodyPieces pieces(std::chrono::seconds(60), limits);
        auto stream = pieces.stream("u", 30).value_or(nullptr);
        ASSERT_TRUE(stream);
        Answered first, second, third;
        pieces.add_piece("u", 0, bytes(10, 1), first.fn());
        pieces.add_piece("u", 10, bytes(10, 2), second.fn());
        pieces.add_piece("u", 20, bytes(10, 3), third.fn());
        ASSERT_TRUE(third.ready());
        EXPECT_NE(third.get(), std::nullopt);
    }
}

// An upload's id is bounded: the page's own are 32 hex digits, and a longer
// one is refused at once wherever it comes, and never kept among the ended
// ids, however many a page script sends.
TEST(BodyPieces, AnOverlongIdIsRefusedAndNotKept)
{
    sc::shell::PieceLimits limits;
    limits.answered_ids = 2;
    const std::string too_long(sc::shell::id_too_long_text);
    const std::string longest(limits.id_bytes, 'a');
    const std::string overlong(limits.id_bytes + 1, 'a');

    BodyPieces pieces(std::chrono::seconds(60), limits);
    Answered piece;
    pieces.add_piece(overlong, 0, bytes(10, 1), piece.fn());
    ASSERT_TRUE(piece.ready());
    EXPECT_EQ(piece.get(), too_long);
    auto stream = pieces.stream(overlong, 10);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), too_long);
    EXPECT_EQ(refusal_at_once(pieces, overlong, 10), too_long);
    EXPECT_EQ(pieces.open_count(), 0u);

    // The ended ids an overlong one would push out stay: pieces of the two
    // uploads that ended are still refused as answered.
    pieces.close("one");
    pieces.close("two");
    for (int i = 0; i < 3; ++i)
        pieces.close(overlong + std::to_string(i));
    for (const char* ended : {"one", "two"}) {
        SCOPED_TRACE(ended);
        EXPECT_FALSE(pieces.stream(ended, 10));
    }

    // The longest id taken is the bound itself.
    auto taken = pieces.stream(longest, 10).value_or(nullptr);
    ASSERT_TRUE(taken);
    Answered first;
    pieces.add_piece(longest, 0, bytes(10, 1), first.fn());
    EXPECT_EQ(read_all(*taken).value(), bytes(10, 1));
    EXPECT_EQ(first.get(), std::nullopt);
}

// Headers the page computes as it sends (a digest) come with the last piece;
// the reader has those it was promised, and only once the body is read.
TEST(BodyPieces, HeadersAfterTheBodyReachTheReaderOnceItHasReadItWhole)
{
    BodyPieces pieces;
    const std::string a = bytes(100, 1), b = bytes(50, 2);
    auto stream = pieces.stream("u", a.size() + b.size(), {"sha256"}).value_or(nullptr);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(stream->promises("sha256"));
    EXPECT_FALSE(stream->promises("session-id"));
    Answered first, last;
    pieces.add_piece("u", 0, a, first.fn());
    pieces.add_piece("u", a.size(), b, last.fn(), {{"sha256", "abc"}, {"session-id", "not promised"}});
    char buffer[120];
    ASSERT_EQ(stream->read(buffer, sizeof buffer).value(), 100u);
    EXPECT_EQ(stream->trailer("sha256"), std::nullopt);  // the body is not in yet
    auto rest = read_all(*stream);
    ASSERT_TRUE(rest) << rest.error();
    EXPECT_EQ(stream->trailer("sha256"), std::optional<std::string>("abc"));
    EXPECT_EQ(stream->trailer("session-id"), std::nullopt);
    pieces.close("u");

    // A body whose last piece carries none: nothing, rather than a wait.
    auto bare = pieces.stream("v", a.size(), {"sha256"}).value_or(nullptr);
    ASSERT_TRUE(bare);
    Answered only;
    pieces.add_piece("v", 0, a, only.fn());
    ASSERT_TRUE(read_all(*bare));
    EXPECT_EQ(bare->trailer("sha256"), std::nullopt);
    pieces.close("v");
}

TEST(BodyPieces, HeadersAfterTheBodyAreBounded)
{
    sc::shell::PieceLimits limits;
    limits.trailers = 2;
    limits.trailer_bytes = 8;
    struct Case {
        const char* name;
        std::vector<std::string> promised;
        std::map<std::string, std::string> sent;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"within the bounds", {"a", "b"}, {{"a", "12345678"}, {"b", "x"}}, true},
        {"a value too long", {"a"}, {{"a", "123456789"}}, false},
        {"too many sent", {"a"}, {{"a", "1"}, {"b", "2"}, {"c", "3"}}, false},
    };
    for (const auto& c : cases) {
        BodyPieces pieces(std::chrono::seconds(60), limits);
        auto stream = pieces.stream("u", 10, c.promised).value_or(nullptr);
        ASSERT_TRUE(stream) << c.name;
        Answered piece;
        pieces.add_piece("u", 0, bytes(10, 3), piece.fn(), c.sent);
        auto read = read_all(*stream);
        EXPECT_EQ(read.has_value(), c.taken) << c.name;
        EXPECT_EQ(piece.get() == std::nullopt, c.taken) << c.name;
        pieces.close("u");
    }
    EXPECT_FALSE(BodyPieces(std::chrono::seconds(60), limits).stream("u", 10, {"a", "b", "c"})) << "too many named";
}

TEST(BodyPieces, APageThatSaysItStoppedEndsTheReadAtOnce)
{
    for (bool before_any_piece : {false, true}) {
        BodyPieces pieces;  // the stall time is a minute: the end must not wait for it
        auto stream = pieces.stream("u", 1000).value_or(nullptr);
        ASSERT_TRUE(stream);
        if (!before_any_piece) {
            Answered first;
            pieces.add_piece("u", 0, bytes(10, 7), first.fn());
            char buffer[10];
            ASSERT_EQ(stream->read(buffer, sizeof buffer).value(), 10u);
        }
        auto result = std::async(std::launch::async, [&] { return read_all(*stream); });
        pieces.abandon("u");
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
        auto read = result.get();
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().find("brak het verzenden af"), std::string::npos) << read.error();
        Answered late;
        pieces.add_piece("u", before_any_piece ? 0 : 10, bytes(10, 8), late.fn());
        EXPECT_NE(late.get(), std::nullopt);
        pieces.close("u");
        EXPECT_EQ(pieces.open_count(), 0u);
    }
}

// The page has two pieces on their way at once, and the window's engine may
// hand them over swapped: the later one waits for the one before it.
TEST(BodyPieces, TwoPiecesOnTheirWayAtOnceMayArriveSwapped)
{
    const std::string a = bytes(100, 1), b = bytes(100, 2), c = bytes(50, 3);
    const std::string whole = a + b + c;
    {
        BodyPieces pieces;
        auto stream = pieces.stream("s", whole.size(), {"sha256"}).value_or(nullptr);
        ASSERT_TRUE(stream);
        Answered first, second, third;
        pieces.add_piece("s", 0, a, first.fn());
        char head[100];
        ASSERT_EQ(stream->read(head, sizeof head).value(), 100u);
        EXPECT_EQ(first.get(), std::nullopt);
        pieces.add_piece("s", 200, c, third.fn(), {{"sha256", "digest"}});
        EXPECT_FALSE(third.ready());
        pieces.add_piece("s", 100, b, second.fn());
        auto rest = read_all(*stream);
        ASSERT_TRUE(rest) << rest.error();
        EXPECT_EQ(std::string(head, 100) + *rest, whole);
        EXPECT_EQ(second.get(), std::nullopt);
        EXPECT_EQ(third.get(), std::nullopt);
        EXPECT_EQ(stream->trailer("sha256"), "digest");
        pieces.close("s");
    }
    {
        BodyPieces pieces;
        std::promise<sc::Result<std::string, std::string>> collected;
        auto body = collected.get_future();
        pieces.collect("c", whole.size(), [&](auto result) { collected.set_value(std::move(result)); });
        Answered first, second, third;
        pieces.add_piece("c", 0, a, first.fn());
        pieces.add_piece("c", 200, c, third.fn());
        EXPECT_FALSE(third.ready());
        pieces.add_piece("c", 100, b, second.fn());
        ASSERT_EQ(body.wait_for(30s), std::future_status::ready);
        auto result = body.get();
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, whole);
        EXPECT_EQ(third.get(), std::nullopt);
        EXPECT_EQ(pieces.open_count(), 0u);
    }
}

TEST(BodyPieces, APieceAheadIsHeldOnlyWithinWhatThePageHasOnItsWay)
{
    struct Case {
        const char* name;
        bool command_first;
        std::vector<std::pair<std::uint64_t, std::size_t>> ahead;  // offset, size; the last is refused
    };
    const std::vector<Case> cases = {
        {"ahead of the first piece, before the command", false, {{100, 100}}},
        {"three on their way at once", true, {{200, 100}, {300, 100}, {400, 100}}},
        {"the same piece twice", true, {{200, 100}, {200, 100}}},
        {"past the declared length", true, {{450, 51}}},
    };
    for (const auto& c : cases) {
        BodyPieces pieces;
        std::shared_ptr<sc::app::BodyStream> stream;
        if (c.command_first) {
            stream = pieces.stream("u", 500).value_or(nullptr);
            ASSERT_TRUE(stream);
            Answered first;
            pieces.add_piece("u", 0, bytes(100, 5), first.fn());
            char buffer[100];
            ASSERT_EQ(stream->read(buffer, sizeof buffer).value(), 100u) << c.name;
            EXPECT_EQ(first.get(), std::nullopt);
        }
        std::vector<Answered> answers(c.ahead.size());
        for (std::size_t i = 0; i < c.ahead.size(); ++i)
            pieces.add_piece("u", c.ahead[i].first, bytes(c.ahead[i].second, 6), answers[i].fn());
        for (const auto& answer : answers)
            EXPECT_NE(answer.get(), std::nullopt) << c.name;  // the refusal ends the upload and its held pieces
        if (stream) {
            char buffer[100];
            EXPECT_FALSE(stream->read(buffer, sizeof buffer)) << c.name;
        }
        pieces.close("u");
        EXPECT_EQ(pieces.open_count(), 0u) << c.name;
    }
}

TEST(BodyPieces, APieceHeldAheadThatAnEarlierPieceOverlapsEndsTheUpload)
{
    BodyPieces pieces;
    auto stream = pieces.stream("u", 300).value_or(nullptr);
    ASSERT_TRUE(stream);
    Answered first, ahead, overlapping;
    pieces.add_piece("u", 0, bytes(100, 1), first.fn());
    pieces.add_piece("u", 150, bytes(150, 2), ahead.fn());
    pieces.add_piece("u", 100, bytes(100, 3), overlapping.fn());  // reaches 200, past where the held one starts
    EXPECT_NE(ahead.get(), std::nullopt);
    auto read = read_all(*stream);
    EXPECT_FALSE(read);
    pieces.close("u");
    EXPECT_EQ(pieces.open_count(), 0u);
}
