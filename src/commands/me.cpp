namespace travik::commands {}
