"""Records a few memories with the built-in embedder and recalls them."""
import os
import tempfile

import quorbindb

MEMORIES = [
    ("Alice prefers green tea over coffee in the morning.", 0.7, 0.4),
    ("The deploy on Friday failed because the database migration timed out.", 0.9, -0.6),
    ("Bob is allergic to peanuts; never order satay for team lunch.", 0.95, -0.2),
    ("The team celebrated shipping the search feature with pizza.", 0.6, 0.8),
    ("Quarterly planning meeting moved to Tuesday at 10am.", 0.5, 0.0),
    ("Alice's favourite programming language is Rust.", 0.5, 0.3),
]

QUERIES = [
    "what does Alice like to drink?",
    "why did the release break?",
    "food allergies on the team",
]


def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "agent-memory.db")
        db = quorbindb.QuorbinDB.with_default(path)
        for text, importance, valence in MEMORIES:
            rid = db.record_text(text, importance=importance, valence=valence)
            print(f"recorded {rid}  {text}")
        for query in QUERIES:
            print(f"\nrecall: {query}")
            for hit in db.recall_text(query, 3):
                print(f"  {hit['score']:.3f}  {hit['text']}")
        stats = db.stats()
        print(f"\n{stats['active_memories']} memories, {stats['operations']} operations logged")
        db.close()


if __name__ == "__main__":
    main()
