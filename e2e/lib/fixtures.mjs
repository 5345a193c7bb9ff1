// The fake App Store's answers the Market tests share: whole app records,
// the first chart and the movers. Icons point at an address the test browser
// cannot reach unless a test gives one that loads.

// One app as a chart, a search or a lookup answers it; `over` changes fields.
export function app(id, name, over = {}) {
  return {
    id,
    name,
    developer: `${name} Labs`,
    icon: `https://img.test/${id}.png`,
    rating: 4.2,
    ratingCount: 900,
    price: '',
    genre: 'Health',
    screenshots: [],
    description: '',
    url: `https://apps.test/app/${id}`,
    bundleId: `com.test.${id}`,
    version: '1.0',
    updated: '2024-03-10T07:00:00Z',
    released: '2020-01-02T07:00:00Z',
    sizeBytes: 52428800,
    contentRating: '4+',
    minOs: '16.0',
    seller: '',
    languages: 2,
    advisories: [],
    releaseNotes: '',
    ...over,
  };
}

// The US Top Free chart.
export const CHART = [app(1, 'Calm Days'), app(2, 'Sleep Well')];

export const REVIEW = { rating: 4, title: 'Nice', content: 'Works well', author: 'kim' };

// A mover that climbed, and one new to the chart.
export const RISER = {
  appId: 8,
  name: 'Riser',
  developer: 'R',
  icon: '',
  url: '',
  genre: 'Games',
  rank: 2,
  prevRank: 9,
  delta: 7,
  isNew: false,
};
export const NEWCOMER = {
  appId: 7,
  name: 'Fresh',
  developer: 'N',
  icon: '',
  url: '',
  genre: 'Games',
  rank: 3,
  prevRank: 0,
  delta: 0,
  isNew: true,
};
