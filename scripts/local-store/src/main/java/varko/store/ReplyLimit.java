package varko.store;

import de.bwaldvogel.mongo.backend.Cursor;
import de.bwaldvogel.mongo.backend.CursorRegistry;
import de.bwaldvogel.mongo.bson.Document;
import de.bwaldvogel.mongo.wire.bson.BsonEncoder;
import io.netty.buffer.ByteBuf;
import io.netty.buffer.Unpooled;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.List;

/**
 * Cuts the batch of a find, getMore or aggregate reply at 16 MiB of
 * documents, as MongoDB does: the library answers with as many documents as
 * asked for, and a reply past its 48 MB message limit cannot be sent, which
 * would leave a collection of large documents unlistable. What is cut off is
 * served first by the next getMore.
 */
final class ReplyLimit {
    static final int BATCH_BYTES = 16 * 1024 * 1024;

    private ReplyLimit() {
    }

    static Document cut(String command, Document reply, CursorRegistry registry) {
        if (!(command.equalsIgnoreCase("find") || command.equalsIgnoreCase("getMore")
              || command.equalsIgnoreCase("aggregate"))
            || !(reply.get("cursor") instanceof Document cursor)) {
            return reply;
        }
        String key = cursor.containsKey("firstBatch") ? "firstBatch" : "nextBatch";
        if (!(cursor.get(key) instanceof List<?> batch)) {
            return reply;
        }
        int kept = 0;
        long bytes = 0;
        for (; kept < batch.size(); kept++) {
            long size = bsonSize((Document) batch.get(kept));
            // The first document always goes, whatever its size.
            if (kept > 0 && bytes + size > BATCH_BYTES) {
                break;
            }
            bytes += size;
        }
        if (kept == batch.size()) {
            return reply;
        }
        ArrayDeque<Document> rest = new ArrayDeque<>();
        for (Object doc : batch.subList(kept, batch.size())) {
            rest.add((Document) doc);
        }
        cursor.put(key, new ArrayList<>(batch.subList(0, kept)));
        long id = ((Number) cursor.get("id")).longValue();
        Cursor more = null;
        if (id != 0) {
            more = registry.getCursor(id);
            registry.remove(id);
        } else {
            id = registry.generateCursorId();
        }
        registry.add(new PrefixedCursor(id, rest, more));
        cursor.put("id", id);
        return reply;
    }

    static long bsonSize(Document doc) {
        ByteBuf buffer = Unpooled.buffer();
        try {
            BsonEncoder.encodeDocument(doc, buffer);
            return buffer.writerIndex();
        } finally {
            buffer.release();
        }
    }

    /** The documents cut off a reply, then those of the cursor it came from. */
    static final class PrefixedCursor implements Cursor {
        private final long id;
        private final ArrayDeque<Document> first;
        private final Cursor then;

        PrefixedCursor(long id, ArrayDeque<Document> first, Cursor then) {
            this.id = id;
            this.first = first;
            this.then = then;
        }

        @Override
        public long getId() {
            return id;
        }

        @Override
        public boolean isEmpty() {
            return first.isEmpty() && (then == null || then.isEmpty());
        }

        @Override
        public List<Document> takeDocuments(int count) {
            int limit = count > 0 ? count : Integer.MAX_VALUE;
            List<Document> taken = new ArrayList<>();
            while (!first.isEmpty() && taken.size() < limit) {
                taken.add(first.poll());
            }
            if (taken.size() < limit && then != null && !then.isEmpty()) {
                taken.addAll(then.takeDocuments(count > 0 ? limit - taken.size() : count));
            }
            return taken;
        }
    }
}
