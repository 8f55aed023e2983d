// payload dialects
