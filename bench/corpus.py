"""The texts every benchmark system gets: agent memories and recall queries.

Deterministic for a given seed, so every system and every run sees exactly the
same texts. The vectors are made once from these texts by the built-in
embedder and then handed to each system as they are.
"""

from __future__ import annotations

import json
import random
from pathlib import Path

NAMES = [
    "Alice", "Bob", "Carmen", "Dmitri", "Elena", "Farid", "Grace", "Hiro", "Ines", "Jonas",
    "Kofi", "Lena", "Mateo", "Nadia", "Omar", "Priya", "Quentin", "Rosa", "Sven", "Tomás",
    "Uma", "Viktor", "Wen", "Ximena", "Yusuf", "Zoë",
]
CITIES = [
    "Lisbon", "Nairobi", "Osaka", "Toronto", "Berlin", "Lima", "Hanoi", "Oslo", "Austin",
    "Cairo", "Montréal", "Zürich", "Seoul", "Bogotá", "Kraków", "Dublin",
]
PROJECTS = [
    "billing", "onboarding", "search", "mobile app", "data pipeline", "pricing page",
    "support bot", "analytics dashboard", "payments", "recommendation engine", "CRM migration",
    "warehouse sync", "login flow", "release train",
]
TOPICS = [
    "budget", "deadline", "staffing", "security review", "launch plan", "vendor contract",
    "test coverage", "latency regression", "customer feedback", "roadmap", "incident report",
    "design review", "hiring plan", "cost overrun",
]
FOODS = [
    "green tea", "espresso", "oat milk", "sushi", "vegetarian food", "spicy ramen", "dark chocolate",
    "sparkling water", "croissants", "lentil soup", "black coffee", "mango smoothies",
]
HOBBIES = [
    "rock climbing", "chess", "sailing", "baking bread", "trail running", "painting", "jazz piano",
    "birdwatching", "gardening", "photography", "cycling", "pottery",
]
JOBS = [
    "nurse", "architect", "teacher", "software engineer", "pilot", "lawyer", "chef", "geologist",
    "accountant", "journalist", "veterinarian", "electrician",
]
RELATIONS = ["sister", "brother", "mother", "father", "partner", "cousin", "best friend", "manager"]
DAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]
CAUSES = [
    "an expired certificate", "a full disk", "a DNS timeout", "a missing migration",
    "a race condition", "an out-of-memory kill", "a bad config flag", "a rate limit",
]
SYSTEMS = ["API", "worker", "database", "frontend", "cache", "scheduler", "gateway"]
FEELINGS = ["frustrated", "relieved", "excited", "worried", "happy", "annoyed", "grateful"]
TASKS = [
    "book a flight", "draft the quarterly report", "renew the passport", "schedule a dentist visit",
    "send the invoice", "review the pull request", "order a birthday gift", "update the slides",
    "call the landlord", "back up the laptop",
]

TEMPLATES = [
    "{name} prefers {food} over {food2}, especially in the morning.",
    "On {day}, {name} asked me to {task} before the {project} {topic} meeting.",
    "The {system} deploy of the {project} failed at {hour}:{minute:02d} because of {cause}; "
    "{name} rolled it back.",
    "{name} mentioned that their {relation} lives in {city} and works as a {job}.",
    "Meeting with {name} about the {project} {topic}: we decided to revisit it next {day}.",
    "{name} spends weekends on {hobby} and wants to try {hobby2} this year.",
    "{name} felt {feeling} after the {project} {topic} was moved to {day}.",
    "Reminder: {task} for {name} by {day}, ticket #{ticket}.",
    "{name} is travelling to {city} for the {project} {topic} and is allergic to {food}.",
    "User said the {project} {topic} is the top priority and {name} owns it (note {ticket}).",
    "{name} and {name2} disagreed about the {topic} of the {project}; {name2} will follow up.",
    "Learned that {name} moved from {city} to {city2} and now works as a {job}.",
]

QUERY_TEMPLATES = [
    "What does {name} like to drink?",
    "Why did the {system} deploy fail?",
    "Where does {name}'s {relation} live?",
    "What was decided about the {project} {topic}?",
    "What are {name}'s hobbies?",
    "Who owns the {project} {topic}?",
    "What should I do for {name} before {day}?",
    "How did {name} feel about the {topic}?",
    "Is {name} allergic to anything?",
    "Which city did {name} move to?",
]


def _fill(rng: random.Random, template: str) -> str:
    name, name2 = rng.sample(NAMES, 2)
    food, food2 = rng.sample(FOODS, 2)
    hobby, hobby2 = rng.sample(HOBBIES, 2)
    city, city2 = rng.sample(CITIES, 2)
    return template.format(
        name=name, name2=name2, food=food, food2=food2, hobby=hobby, hobby2=hobby2, city=city,
        city2=city2, project=rng.choice(PROJECTS), topic=rng.choice(TOPICS),
        relation=rng.choice(RELATIONS), job=rng.choice(JOBS), day=rng.choice(DAYS),
        cause=rng.choice(CAUSES), system=rng.choice(SYSTEMS), feeling=rng.choice(FEELINGS),
        task=rng.choice(TASKS), hour=rng.randrange(24), minute=rng.randrange(60),
        ticket=rng.randrange(1000, 99999),
    )


def memories(n: int, seed: int = 7) -> list[str]:
    rng = random.Random(seed)
    return [_fill(rng, rng.choice(TEMPLATES)) for _ in range(n)]


def queries(n: int, seed: int = 11) -> list[str]:
    rng = random.Random(seed)
    return [_fill(rng, rng.choice(QUERY_TEMPLATES)) for _ in range(n)]


def write_json(path: Path, texts: list[str]) -> None:
    path.write_text(json.dumps(texts, ensure_ascii=False), encoding="utf-8")
