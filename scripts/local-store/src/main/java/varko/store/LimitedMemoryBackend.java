package varko.store;

import de.bwaldvogel.mongo.backend.memory.MemoryBackend;
import de.bwaldvogel.mongo.bson.Document;
import io.netty.channel.Channel;

/** The in-memory store of the tests, with replies cut as MongoDB cuts them. */
final class LimitedMemoryBackend extends MemoryBackend {
    @Override
    public Document handleCommand(Channel channel, String db, String command, Document query) {
        return ReplyLimit.cut(command, super.handleCommand(channel, db, command, query),
            getCursorRegistry());
    }
}
