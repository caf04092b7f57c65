"""Feedback entries the answer record carries, by answer grade."""

answer_type_feedback_base = {
    "recall_missing": {"type": "recall_missing", "text": "没有找到相关知识"},
    "high_quality_answer": {"type": "high_quality_answer", "text": "高质量回答"},
    "similar_answer": {"type": "similar_answer", "text": "相似回答"},
}
