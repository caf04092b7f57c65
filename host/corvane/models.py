"""Model keys of the host's model registry, to the names clients see."""

model_option_mapping = {
    "chat-small": "Chat Small",
    "chat-large": "Chat Large",
    "sql-analyst": "SQL Analyst",
}
